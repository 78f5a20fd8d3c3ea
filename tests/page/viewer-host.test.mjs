// Real results of the stand-in engine, read through the test host's preview answers.
import assert from "node:assert/strict";
import { mkdtemp, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { chromiumMissing, launchBrowser } from "./viewer-helpers/browser.mjs";
import { startStaticServer } from "./viewer-helpers/static-server.mjs";
import { convert, hostMissing, startTestHost } from "./viewer-helpers/test-host.mjs";
import { assertNotBlank, buildViewerOnce, openViewer, screenshotCase, viewerAddress, viewerState } from "./viewer-helpers/viewer-page.mjs";

const skip = chromiumMissing() || hostMissing();
let browser;
let host;
let pageServer;
let inputDir;

// A box from (-1, 0, 0) to (3, 2, 1) as a Wavefront OBJ with face normals.
const OBJ = `# viewer test box
v -1 0 0
v 3 0 0
v 3 2 0
v -1 2 0
v -1 0 1
v 3 0 1
v 3 2 1
v -1 2 1
vn 0 0 -1
vn 0 0 1
vn 0 -1 0
vn 0 1 0
vn -1 0 0
vn 1 0 0
f 1//1 4//1 3//1 2//1
f 5//2 6//2 7//2 8//2
f 1//3 2//3 6//3 5//3
f 4//4 8//4 7//4 3//4
f 1//5 5//5 8//5 4//5
f 2//6 3//6 7//6 6//6
`;
const R = Math.sqrt(21) / 2;

before(async () => {
  if (skip) return;
  inputDir = await mkdtemp(path.join(os.tmpdir(), "vaxo-viewer-input-"));
  await writeFile(path.join(inputDir, "box.obj"), OBJ);
  host = await startTestHost();
  pageServer = await startStaticServer(await buildViewerOnce());
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await pageServer?.close();
  await host?.stop();
});

// The host's own copy of the viewer when it serves one; else the built viewer from loopback, reading from the host.
async function viewerOrigin() {
  const res = await fetch(host.origin + "/preview/index.html").catch(() => null);
  const text = res?.ok ? await res.text() : "";
  return text.includes("/assets/preview-Cw2Tu1wz.js") ? host.origin : pageServer.origin;
}

describe("results of the stand-in engine through the test host", { skip }, () => {
  for (const format of ["glb", "gltf", "3dtiles"]) {
    test(`a ${format} result loads through /__preview and is framed`, async (t) => {
      const job = await convert(host, { input: path.join(inputDir, "box.obj"), to: format, output: "box" });
      assert.equal(job.status, "ready", job.stderr || job.message);

      const origin = await viewerOrigin();
      t.diagnostic("viewer page served by " + (origin === host.origin ? "the test host" : "the loopback page server"));
      const assetBase = host.origin + "/__preview/" + encodeURIComponent(job.job_id) + "/";
      const page = await browser.newPage({ viewport: { width: 900, height: 600 } });
      const outcome = await openViewer(page, viewerAddress(origin, { job: job.job_id, format, assetBase }));
      assert.equal(outcome.ok, true, outcome.message);

      const state = await viewerState(page);
      assert.equal(state.title, format.toUpperCase() + " 转换结果");
      // A tileset holds as many contents as the engine chose to write; a model is always one.
      if (format === "3dtiles") assert.match(state.status, /^\d+ 个内容$/);
      else assert.equal(state.status, "1 个内容");
      assert.equal(state.messageShown, false);
      // The engine may change axes, never the size: the camera sits at (1.35, 0.95, 1.35) × r from the centred box.
      const r = state.camera[1] / 0.95;
      assert.ok(Math.abs(r - R) < 1e-3, `framing radius ${r}, wanted ${R}`);
      assert.ok(Math.abs(state.camera[0] - 1.35 * r) < 1e-6 && Math.abs(state.camera[2] - 1.35 * r) < 1e-6);
      assert.deepEqual(state.target, [0, 0, 0]);
      assert.ok(Math.abs(Math.hypot(...state.rootPosition) - Math.hypot(1, 1, 0.5)) < 1e-3, "content centred on the origin");
      assertNotBlank(assert, await screenshotCase(page, "host-" + format), format);
      await page.close();
    });
  }

  test("a job the host does not know is reported as unreadable", async () => {
    const origin = await viewerOrigin();
    const assetBase = host.origin + "/__preview/job-0-404/";
    const page = await browser.newPage();
    const outcome = await openViewer(page, viewerAddress(origin, { job: "job-0-404", format: "3dtiles", assetBase }));
    assert.equal(outcome.ok, false);
    const state = await viewerState(page);
    assert.equal(state.status, "加载失败");
    assert.equal(state.message, "无法读取 tileset.json (404)");
    await page.close();
  });
});
