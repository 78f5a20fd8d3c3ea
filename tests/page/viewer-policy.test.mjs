// The viewer under the window's content security policy: module bundle, preview reads and glTF textures.
import assert from "node:assert/strict";
import { before, describe, test } from "node:test";
import { solidPng, texturedQuad } from "./viewer-helpers/tiles-fixtures.mjs";
import { assertNotBlank, openViewer, screenshotCase, viewerAddress, viewerState } from "./viewer-helpers/viewer-page.mjs";
import { viewerPages } from "./viewer-helpers/viewer-suite.mjs";

const POLICY =
  "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data: blob: vaxo-preview: http://vaxo-preview.localhost; font-src 'self' data:; " +
  "connect-src 'self' ipc: http://ipc.localhost vaxo-preview: http://vaxo-preview.localhost; frame-src 'self'; " +
  "object-src 'none'; base-uri 'self'; form-action 'none'; worker-src 'self' blob:";

const viewer = viewerPages({ csp: POLICY });
const { skip } = viewer;

before(() => {
  if (!skip) assert.equal(POLICY.length, 385);
});

const RECORD_VIOLATIONS = `
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective + " " + e.blockedURI));
`;

describe("content security policy", { skip }, () => {
  test("textures embedded in the GLB, given as data URIs or read beside the model all load", async () => {
    const png = solidPng(8, 8, [230, 30, 30]);
    const cases = [
      { name: "embedded", files: { root: texturedQuad({ png }) } },
      { name: "data-uri", files: { root: texturedQuad({ imageUri: "data:image/png;base64," + png.toString("base64") }) } },
      { name: "beside", files: { root: texturedQuad({ imageUri: "tex.png" }), "tex.png": png } },
    ];
    for (const c of cases) {
      const { assetBase } = viewer.server.mount("policy-" + c.name, c.files);
      const context = await viewer.browser.newContext({ viewport: { width: 640, height: 480 } });
      await context.addInitScript(RECORD_VIOLATIONS);
      const page = await context.newPage();
      const outcome = await openViewer(page, viewerAddress(viewer.server.origin, { job: "job-tex", format: "glb", assetBase }));
      assert.equal(outcome.ok, true, c.name + ": " + outcome.message);
      assert.equal((await viewerState(page)).status, "1 个内容");
      const texture = await page.evaluate(() => {
        let map = null;
        window.__vaxoPreview.stage.root.traverse((o) => { if (o.isMesh) map = o.material.map; });
        return map && { width: map.image?.width ?? 0, flipY: map.flipY };
      });
      assert.deepEqual(texture, { width: 8, flipY: false }, c.name + ": texture");
      assert.deepEqual(await page.evaluate(() => window.__violations), [], c.name + ": policy violations");
      const pixels = await screenshotCase(page, "texture-" + c.name);
      assertNotBlank(assert, pixels, c.name);
      assert.ok(pixels.colours.red > pixels.colours.green + pixels.colours.blue, c.name + ": " + JSON.stringify(pixels.colours));
      await context.close();
    }
  });
});
