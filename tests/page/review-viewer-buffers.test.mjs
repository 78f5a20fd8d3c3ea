// The viewer under the window's content security policy with glTF buffers embedded as data URIs:
// the policy lets no fetch read a data: URI, so the viewer decodes them itself.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { boxGltfParts } from "./viewer-helpers/tiles-fixtures.mjs";
import { openViewer, viewerAddress, viewerState } from "./viewer-helpers/viewer-page.mjs";
import { viewerPages } from "./viewer-helpers/viewer-suite.mjs";

const POLICY =
  "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data: blob: vaxo-preview: http://vaxo-preview.localhost; font-src 'self' data:; " +
  "connect-src 'self' ipc: http://ipc.localhost vaxo-preview: http://vaxo-preview.localhost; frame-src 'self'; " +
  "object-src 'none'; base-uri 'self'; form-action 'none'; worker-src 'self' blob:";

const viewer = viewerPages({ csp: POLICY });

function gltfWithBufferUri(uri) {
  const { json, bin } = boxGltfParts({ min: [-2, -1, -1], max: [2, 1, 1] });
  json.buffers[0].uri = uri(bin);
  return Buffer.from(JSON.stringify(json));
}

describe("glTF buffers given as data URIs", { skip: viewer.skip }, () => {
  test("a base64 buffer loads and is framed; a broken one is a load failure", async () => {
    const cases = [
      { name: "base64", uri: (bin) => "data:application/octet-stream;base64," + bin.toString("base64"), ok: true },
      { name: "gltf-buffer", uri: (bin) => "data:application/gltf-buffer;base64," + bin.toString("base64"), ok: true },
      { name: "broken", uri: () => "data:application/octet-stream;base64,@@@", ok: false },
    ];
    for (const c of cases) {
      const { assetBase } = viewer.server.mount("data-buffer-" + c.name, { root: gltfWithBufferUri(c.uri) });
      const context = await viewer.browser.newContext({ viewport: { width: 640, height: 480 } });
      await context.addInitScript(`
        window.__violations = [];
        document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective + " " + e.blockedURI));
      `);
      const page = await context.newPage();
      const outcome = await openViewer(page, viewerAddress(viewer.server.origin, { job: "job-data", format: "gltf", assetBase }));
      const state = await viewerState(page);
      assert.deepEqual(await page.evaluate(() => window.__violations), [], c.name + ": policy violations");
      if (c.ok) {
        assert.equal(outcome.ok, true, c.name + ": " + outcome.message);
        assert.equal(state.status, "1 个内容", c.name);
        assert.equal(state.rootChildren, 1, c.name);
        const r = Math.sqrt(4 * 4 + 2 * 2 + 2 * 2) / 2;
        assert.ok(Math.abs(state.camera[0] - 1.35 * r) < 1e-6 && Math.abs(state.camera[1] - 0.95 * r) < 1e-6, c.name + ": framed " + state.camera);
      } else {
        assert.equal(outcome.ok, false, c.name);
        assert.equal(state.status, "加载失败", c.name);
        assert.match(outcome.message, /Failed to load buffer/, c.name);
      }
      await context.close();
    }
  });
});
