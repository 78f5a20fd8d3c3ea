// Result viewer with single models (GLB, glTF with a separate buffer): framing, status, reset, failures.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { launchBrowser } from "./helpers/browser.mjs";
import { boxGlb, boxGltfSeparate, tilesetJson } from "./viewer-helpers/tiles-fixtures.mjs";
import { assertNotBlank, nextFrames, openViewer, screenshotCase, viewerAddress, viewerState } from "./viewer-helpers/viewer-page.mjs";
import { viewerPages } from "./viewer-helpers/viewer-suite.mjs";

const viewer = viewerPages();
const { skip } = viewer;

// A box from (-1, 0, 0) to (3, 2, 1): centre (1, 1, 0.5), half diagonal sqrt(21) / 2.
const BOX = { min: [-1, 0, 0], max: [3, 2, 1] };
const R = Math.sqrt(21) / 2;

function assertFramed(state, { centre, r }) {
  const close = (actual, expected, what) =>
    expected.forEach((v, i) => assert.ok(Math.abs(actual[i] - v) < 1e-4 * Math.max(1, Math.abs(v)), `${what}[${i}] ${actual[i]} != ${v}`));
  close(state.camera, [1.35 * r, 0.95 * r, 1.35 * r], "camera");
  close(state.target, [0, 0, 0], "target");
  close(state.rootPosition, centre.map((c) => -c), "root position");
  close(state.gridScale, Array(3).fill(Math.max(r / 10, 0.1)), "grid scale");
  close([state.near, state.far], [Math.max(r / 10000, 0.01), Math.max(r * 100, 1000)], "near/far");
}

describe("single models", { skip }, () => {
  test("a GLB and a glTF with its buffer beside it load from root, are framed and drawn", async () => {
    const { gltf, bin } = boxGltfSeparate({ ...BOX, colour: [0.2, 0.5, 0.9] }, "box.bin");
    const cases = [
      { format: "glb", files: { root: boxGlb(BOX) }, wants: ["root"] },
      { format: "gltf", files: { root: gltf, "box.bin": bin }, wants: ["root", "box.bin"] },
    ];
    for (const { format, files, wants } of cases) {
      const { assetBase, set } = viewer.server.mount("model-" + format, files);
      const page = await viewer.browser.newPage({ viewport: { width: 960, height: 640 } });
      const outcome = await openViewer(page, viewerAddress(viewer.server.origin, { job: "job-1-" + format, format, assetBase }));
      assert.equal(outcome.ok, true, outcome.message);
      const state = await viewerState(page);
      assert.equal(state.documentTitle, "飞岩格式转换工具 · REDOVovaziviz · 结果预览");
      assert.equal(state.title, format.toUpperCase() + " 转换结果");
      assert.equal(state.status, "1 个内容");
      assert.equal(state.messageShown, false);
      assert.equal(state.statusTooltip, "");
      assert.equal(state.aspect, 960 / 640);
      assertFramed(state, { centre: [1, 1, 0.5], r: R });
      assert.deepEqual(set.log, wants);
      assertNotBlank(assert, await screenshotCase(page, "model-" + format), format);
      await page.close();
    }
  });

  test("the reset button restores the framing after orbiting and panning away", async () => {
    const { assetBase } = viewer.server.mount("reset", { root: boxGlb(BOX) });
    const page = await viewer.browser.newPage({ viewport: { width: 800, height: 600 } });
    await openViewer(page, viewerAddress(viewer.server.origin, { job: "job-reset", format: "GLB", assetBase }));
    const framed = await viewerState(page);

    await page.mouse.move(400, 350);
    await page.mouse.down();
    await page.mouse.move(520, 300, { steps: 8 });
    await page.mouse.up();
    await page.mouse.move(400, 350);
    await page.mouse.down({ button: "right" });
    await page.mouse.move(340, 420, { steps: 8 });
    await page.mouse.up({ button: "right" });
    await nextFrames(page, 4);
    const moved = await viewerState(page);
    assert.notDeepEqual(moved.camera, framed.camera);
    assert.notDeepEqual(moved.target, framed.target);

    // Clicked while the damped motion is still running: none of it may survive the reset.
    await page.click("#reset-view");
    await nextFrames(page, 30);
    assertFramed(await viewerState(page), { centre: [1, 1, 0.5], r: R });
    await page.close();
  });

  test("a large model moves near and far with its size", async () => {
    const big = { min: [1000, 0, -50], max: [1400, 300, 50] };
    const { assetBase } = viewer.server.mount("big", { root: boxGlb(big) });
    const page = await viewer.browser.newPage();
    await openViewer(page, viewerAddress(viewer.server.origin, { job: "job-big", format: "glb", assetBase }));
    const r = Math.hypot(400, 300, 100) / 2;
    assertFramed(await viewerState(page), { centre: [1200, 150, 0], r });
    await page.close();
  });

  test("the drawing follows the viewport's size, with the pixel ratio capped at 2", async () => {
    const { assetBase } = viewer.server.mount("sizing", { root: boxGlb(BOX) });
    const context = await viewer.browser.newContext({ viewport: { width: 700, height: 500 }, deviceScaleFactor: 3 });
    const page = await context.newPage();
    await openViewer(page, viewerAddress(viewer.server.origin, { job: "job-size", format: "glb", assetBase }));
    const drawing = () =>
      page.evaluate(() => {
        const { renderer, camera } = window.__vaxoPreview.stage;
        return { ratio: renderer.getPixelRatio(), width: renderer.domElement.width, height: renderer.domElement.height, aspect: camera.aspect };
      });
    assert.deepEqual(await drawing(), { ratio: 2, width: 1400, height: 1000, aspect: 700 / 500 });
    await page.setViewportSize({ width: 400, height: 600 });
    await page.waitForFunction(() => window.__vaxoPreview.stage.renderer.domElement.width === 800);
    assert.deepEqual(await drawing(), { ratio: 2, width: 800, height: 1200, aspect: 400 / 600 });
    await context.close();
  });

  const failures = [
    { name: "no job id", query: { format: "glb" }, message: "缺少预览任务标识", title: "转换结果" },
    { name: "unsupported format", query: { job: "j", format: "shp" }, message: "暂不支持 shp 预览", title: "SHP 转换结果" },
    { name: "no format", query: { job: "j" }, message: "暂不支持 未知格式 预览", title: " 转换结果" },
    { name: "missing glb", query: { job: "j", format: "glb" }, files: {}, message: /404/ },
    { name: "not a model", query: { job: "j", format: "gltf" }, files: { root: Buffer.from("{not json") }, message: /JSON/ },
    { name: "top tileset missing", query: { job: "j", format: "3dtiles" }, files: {}, message: "无法读取 tileset.json (404)" },
    { name: "tileset without root", query: { job: "j", format: "3dtiles" }, files: { "tileset.json": Buffer.from('{"asset":{}}') }, message: "tileset.json 缺少 root" },
    { name: "tileset with nothing", query: { job: "j", format: "3dtiles" }, files: { "tileset.json": tilesetJson({ geometricError: 0 }) }, message: "产物中没有可显示的三维内容" },
  ];
  test("load failures say 加载失败 and show their message in the error form", async () => {
    const page = await viewer.browser.newPage();
    for (const [i, c] of failures.entries()) {
      const query = { ...c.query };
      if (c.files) query.assetBase = viewer.server.mount("fail-" + i, c.files).assetBase;
      const outcome = await openViewer(page, viewerAddress(viewer.server.origin, query));
      assert.equal(outcome.ok, false, c.name);
      const state = await viewerState(page);
      assert.equal(state.status, "加载失败", c.name);
      if (typeof c.message === "string") assert.equal(state.message, c.message, c.name);
      else assert.match(state.message, c.message, c.name);
      assert.equal(state.messageShown, true, c.name);
      assert.equal(state.messageError, true, c.name);
      if (c.title !== undefined) assert.equal(state.title, c.title, c.name);
      if (i === 0) {
        await page.click("#message");
        assert.equal((await viewerState(page)).messageShown, false, "a click hides the message");
        // Never framed: the reset button leaves the initial camera alone.
        await page.click("#reset-view");
        assert.deepEqual((await viewerState(page)).camera, [6, 5, 7]);
      }
    }
    await page.close();
  });

  test("without WebGL the viewer says 加载失败 instead of waiting forever", async () => {
    const noWebgl = await launchBrowser({ extraArgs: ["--disable-webgl"] });
    try {
      const { assetBase } = viewer.server.mount("no-webgl", { root: boxGlb(BOX) });
      const page = await noWebgl.newPage();
      const outcome = await openViewer(page, viewerAddress(viewer.server.origin, { job: "j", format: "glb", assetBase }));
      assert.equal(outcome.ok, false);
      const state = await page.evaluate(() => ({
        status: document.getElementById("status").textContent,
        error: document.getElementById("message").classList.contains("error"),
        message: document.getElementById("message").textContent,
      }));
      assert.equal(state.status, "加载失败");
      assert.equal(state.error, true);
      assert.match(state.message, /WebGL/);
    } finally {
      await noWebgl.close();
    }
  });
});
