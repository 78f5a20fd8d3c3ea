// Where the viewer reads from: the preview scheme in its two platform forms, and when assetBase is honoured.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { describe, test } from "node:test";
import { boxGlb, tilesetJson } from "./viewer-helpers/tiles-fixtures.mjs";
import { openViewer, viewerAddress, viewerState } from "./viewer-helpers/viewer-page.mjs";
import { viewerPages } from "./viewer-helpers/viewer-suite.mjs";

const viewer = viewerPages();
const { skip } = viewer;

// Every address the page fetches, including those of schemes that chromium cannot fetch.
const RECORD_FETCHES = `
  window.__fetched = [];
  const originalFetch = window.fetch;
  window.fetch = (input, init) => {
    window.__fetched.push(String(input && input.url ? input.url : input));
    return originalFetch(input, init);
  };
`;

const JOB = "job-17 图/1!(x)*'";
const ENCODED_JOB = "job-17%20%E5%9B%BE%2F1%21%28x%29%2A%27";
const WINDOWS_UA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/140.0 Safari/537.36";
const ANDROID_UA = "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/140.0 Mobile Safari/537.36";

async function newRecordingPage(contextOptions = {}) {
  const context = await viewer.browser.newContext(contextOptions);
  await context.addInitScript(RECORD_FETCHES);
  return { context, page: await context.newPage() };
}

describe("viewer address", { skip }, () => {
  test("Windows and Android read http://vaxo-preview.localhost with the job id percent-encoded", async () => {
    const files = {
      root: boxGlb(),
      "tileset.json": tilesetJson({ content: { uri: "m.glb" } }),
      "m.glb": boxGlb(),
    };
    const cases = [
      { ua: WINDOWS_UA, format: "glb", first: "root", status: "1 个内容" },
      { ua: ANDROID_UA, format: "3dtiles", first: "tileset.json", status: "1 个内容" },
    ];
    for (const c of cases) {
      const { context, page } = await newRecordingPage({ userAgent: c.ua });
      const served = [];
      await context.route("http://vaxo-preview.localhost/**", (route) => {
        const url = new URL(route.request().url());
        served.push(url.pathname);
        const name = url.pathname.slice(("/" + ENCODED_JOB + "/").length);
        const body = url.pathname.startsWith("/" + ENCODED_JOB + "/") ? files[name] : undefined;
        return body
          ? route.fulfill({ status: 200, body, headers: { "Access-Control-Allow-Origin": "*", "Cache-Control": "no-store" } })
          : route.fulfill({ status: 404, body: "preview job was not found", headers: { "Access-Control-Allow-Origin": "*" } });
      });
      const outcome = await openViewer(page, viewerAddress(viewer.server.origin, { job: JOB, format: c.format }));
      assert.equal(outcome.ok, true, c.format + ": " + outcome.message);
      const fetched = await page.evaluate(() => window.__fetched);
      assert.equal(fetched[0], "http://vaxo-preview.localhost/" + ENCODED_JOB + "/" + c.first);
      assert.equal(served[0], "/" + ENCODED_JOB + "/" + c.first);
      assert.equal((await viewerState(page)).status, c.status);
      await context.close();
    }
  });

  test("elsewhere the viewer reads vaxo-preview://localhost", async () => {
    const { context, page } = await newRecordingPage();
    const outcome = await openViewer(page, viewerAddress(viewer.server.origin, { job: JOB, format: "gltf" }));
    assert.equal(outcome.ok, false, "chromium cannot fetch the custom scheme; only the address matters here");
    assert.deepEqual(await page.evaluate(() => window.__fetched), ["vaxo-preview://localhost/" + ENCODED_JOB + "/root"]);
    await context.close();
  });

  test("assetBase is honoured on localhost and 127.0.0.1 only", async () => {
    const { assetBase, set } = viewer.server.mount("base", { root: boxGlb() });
    const absoluteBase = viewer.server.origin + assetBase;
    const hosts = [
      { origin: viewer.server.origin, honoured: true },
      { origin: "http://localhost:" + viewer.server.port, honoured: true },
      { origin: "http://viewer.test", honoured: false },
    ];
    for (const { origin, honoured } of hosts) {
      const { context, page } = await newRecordingPage();
      // A page origin that is not loopback: the built viewer served under another host name.
      await context.route("http://viewer.test/**", async (route) => {
        const file = path.join(viewer.dist, new URL(route.request().url()).pathname);
        const type = file.endsWith(".js") ? "text/javascript" : "text/html; charset=utf-8";
        return route.fulfill({ status: 200, body: await readFile(file), headers: { "Content-Type": type } });
      });
      set.log.length = 0;
      const outcome = await openViewer(page, viewerAddress(origin, { job: "j1", format: "glb", assetBase: absoluteBase }));
      const fetched = await page.evaluate(() => window.__fetched);
      if (honoured) {
        assert.equal(outcome.ok, true, origin + ": " + outcome.message);
        assert.deepEqual(fetched, [absoluteBase + "root"]);
        assert.deepEqual(set.log, ["root"]);
      } else {
        assert.deepEqual(fetched, ["vaxo-preview://localhost/j1/root"]);
        assert.deepEqual(set.log, []);
      }
      await context.close();
    }
  });
});
