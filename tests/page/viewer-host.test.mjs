// Real results of the stand-in engine, read through the test host's preview answers.
import assert from "node:assert/strict";
import path from "node:path";
import { describe, test } from "node:test";
import { boxObj } from "./helpers/inputs.mjs";
import { convert } from "./helpers/test-host.mjs";
import { assertNotBlank, openViewer, screenshotCase, viewerAddress, viewerState } from "./viewer-helpers/viewer-page.mjs";
import { viewerPages } from "./viewer-helpers/viewer-suite.mjs";

// The input: a box from (-1, 0, 0) to (3, 2, 1) lit by face normals, R its half diagonal.
const viewer = viewerPages({ host: true, inputs: { "box.obj": boxObj({ normals: true }) } });
const { skip } = viewer;
const R = Math.sqrt(21) / 2;

// The host's own copy of the viewer when it serves one; else the built viewer from loopback, reading from the host.
async function viewerOrigin() {
  const res = await fetch(viewer.host.origin + "/preview/index.html").catch(() => null);
  const text = res?.ok ? await res.text() : "";
  return text.includes("/assets/preview-Cw2Tu1wz.js") ? viewer.host.origin : viewer.server.origin;
}

describe("results of the stand-in engine through the test host", { skip }, () => {
  for (const format of ["glb", "gltf", "3dtiles"]) {
    test(`a ${format} result loads through /__preview and is framed`, async (t) => {
      const job = await convert(viewer.host, { input: path.join(viewer.inputs, "box.obj"), to: format, output: "box" });
      assert.equal(job.status, "ready", job.stderr || job.message);

      const origin = await viewerOrigin();
      t.diagnostic("viewer page served by " + (origin === viewer.host.origin ? "the test host" : "the loopback page server"));
      const assetBase = viewer.host.origin + "/__preview/" + encodeURIComponent(job.job_id) + "/";
      const page = await viewer.browser.newPage({ viewport: { width: 900, height: 600 } });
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
    const assetBase = viewer.host.origin + "/__preview/job-0-404/";
    const page = await viewer.browser.newPage();
    const outcome = await openViewer(page, viewerAddress(origin, { job: "job-0-404", format: "3dtiles", assetBase }));
    assert.equal(outcome.ok, false);
    const state = await viewerState(page);
    assert.equal(state.status, "加载失败");
    assert.equal(state.message, "无法读取 tileset.json (404)");
    await page.close();
  });
});
