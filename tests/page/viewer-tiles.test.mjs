// Result viewer with 3D Tiles: walk order and limit, transforms, B3DM and PNTS contents, failure lists.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { b3dm, boxGlb, boxGltfParts, glb, pnts, tilesetJson, translation } from "./viewer-helpers/tiles-fixtures.mjs";
import { assertNotBlank, openViewer, screenshotCase, viewerAddress, viewerState, waitUntilDrawn } from "./viewer-helpers/viewer-page.mjs";
import { viewerPages } from "./viewer-helpers/viewer-suite.mjs";

const viewer = viewerPages();
const { skip } = viewer;

async function openTileset(name, files, options, { timeout, viewport = { width: 800, height: 600 } } = {}) {
  const { assetBase, set } = viewer.server.mount(name, files, options);
  const page = await viewer.browser.newPage({ viewport });
  const address = viewerAddress(viewer.server.origin, { job: "job-" + name, format: "3dtiles", assetBase });
  const outcome = await openViewer(page, address, timeout);
  return { page, outcome, set, base: viewer.server.origin + assetBase };
}

// Position and, for point clouds, the geometry of each object placed under the root group, in load order.
function placedObjects(page) {
  return page.evaluate(() => {
    // An attribute's values as the GPU reads them (colour bytes of 0-255 read as 0-1).
    const values = (a) => Array.from({ length: a.count * a.itemSize }, (_, i) => a.getComponent(Math.floor(i / a.itemSize), i % a.itemSize));
    return window.__vaxoPreview.stage.root.children.map((o) => ({
      position: o.position.toArray(),
      points: o.isPoints
        ? {
            positions: values(o.geometry.getAttribute("position")),
            colours: o.geometry.getAttribute("color") ? values(o.geometry.getAttribute("color")) : null,
            colour: o.material.color.getHex(),
            vertexColors: o.material.vertexColors,
            size: o.material.size,
            sizeAttenuation: o.material.sizeAttenuation,
          }
        : null,
    }));
  });
}

const near = (a, b, eps = 1e-4) => a.length === b.length && a.every((v, i) => Math.abs(v - b[i]) < eps);

describe("3D Tiles", { skip }, () => {
  test("600 contents: the first 512 load one at a time in depth-first order and the limit is noted", async () => {
    // Six groups, each a content and 99 leaf contents below it.
    const expected = [];
    const groups = [];
    for (let g = 0; g < 6; g++) {
      expected.push(`g${g}/group.glb`);
      const children = [];
      for (let l = 0; l < 99; l++) {
        expected.push(`g${g}/leaf${l}.glb`);
        children.push({ content: { uri: `g${g}/leaf${l}.glb` }, transform: translation(0, 0, l * 1.5) });
      }
      groups.push({ content: { uri: `g${g}/group.glb` }, transform: translation(g * 3, 0, 0), children });
    }
    const model = boxGlb({ min: [0, 0, 0], max: [1, 1, 1] });
    const tileset = tilesetJson({ geometricError: 10, children: groups });
    const { page, outcome, set } = await openTileset("limit", (p) => (p === "tileset.json" ? tileset : p.endsWith(".glb") ? model : null), { delayMs: 2 }, {
      timeout: 300_000,
      // Software compositing reads the canvas back every frame; a small view keeps the 512 reads quick.
      viewport: { width: 400, height: 300 },
    });

    assert.equal(outcome.ok, true, outcome.message);
    assert.deepEqual(outcome.report, { attempted: 512, loaded: 512, failureCount: 0, failures: [], limitReached: true });
    assert.deepEqual(set.log, ["tileset.json", ...expected.slice(0, 512)]);
    assert.equal(set.maxInFlight, 1, "contents are read strictly one after another");
    const state = await viewerState(page);
    assert.equal(state.status, "已加载前 512 个内容（达到上限，其余未显示）");
    assert.equal(state.rootChildren, 512);
    assert.equal(state.messageShown, false);
    assertNotBlank(assert, await screenshotCase(page, "tiles-limit"), "limit");
    await page.close();
  });

  test("content before contents, skipped kinds, nested tilesets and transforms with RTC_CENTER", async () => {
    const box = boxGlb({ min: [-6, -6, -6], max: [6, 6, 6] });
    const withTables = b3dm(boxGlb({ min: [-6, -6, -6], max: [6, 6, 6], colour: [0.3, 0.8, 0.4] }), {
      featureTable: { BATCH_LENGTH: 2, RTC_CENTER: [0, 0, 20] },
      featureBinary: Buffer.alloc(16, 7),
      batchTable: { name: ["屋顶", "墙"], height: { byteOffset: 0, componentType: "FLOAT", type: "SCALAR" } },
      batchBinary: Buffer.from(new Float32Array([3.5, 9.25]).buffer),
    });
    const points = pnts({ positions: [[0, 0, 0], [1, 1, 1]], rgb: [[255, 0, 0], [0, 0, 255]], rtc: [1, 2, 3] });
    const files = {
      "tileset.json": tilesetJson({
        // Scaled by 2, so the order of transform products and RTC_CENTER shows in the positions.
        transform: [2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 100, 0, 0, 1],
        content: { uri: "a.glb" },
        contents: [{ uri: "b.b3dm" }, { url: "c.glb" }, { uri: "" }],
        children: [
          { content: { uri: "skip.i3dm" }, contents: [{ uri: "comp.cmpt" }], children: [{ content: { uri: "d.GLB" } }] },
          { content: { uri: "sub/nested.json" }, transform: translation(0, 50, 0) },
        ],
      }),
      "a.glb": box, "b.b3dm": withTables, "c.glb": box, "d.GLB": box,
      "sub/nested.json": tilesetJson({
        transform: translation(0, 0, 7),
        content: { uri: "e.glb" },
        children: [{ content: { uri: "deeper/f.pnts" } }],
      }),
      "sub/e.glb": box, "sub/deeper/f.pnts": points,
    };
    const { page, outcome, set } = await openTileset("walk", files);
    assert.equal(outcome.ok, true, outcome.message);
    assert.deepEqual(set.log, ["tileset.json", "a.glb", "b.b3dm", "c.glb", "d.GLB", "sub/nested.json", "sub/e.glb", "sub/deeper/f.pnts"]);
    assert.equal((await viewerState(page)).status, "7 个内容");

    const placed = await placedObjects(page);
    const wanted = [[100, 0, 0], [100, 0, 40], [100, 0, 0], [100, 0, 0], [100, 100, 14], [102, 104, 20]];
    assert.equal(placed.length, wanted.length);
    placed.forEach((o, i) => assert.ok(near(o.position, wanted[i]), `content ${i} at ${o.position}, wanted ${wanted[i]}`));
    assertNotBlank(assert, await screenshotCase(page, "tiles-walk"), "walk");
    await page.close();
  });

  const pointClouds = [
    {
      name: "quantized-rgba",
      file: pnts({
        quantized: [[0, 0, 0], [65535, 65535, 65535], [0, 65535, 0]],
        scale: [4, 2, 8], offset: [10, -1, 5],
        rgba: [[255, 0, 0, 10], [255, 0, 0, 255], [255, 0, 0, 128]],
        rgb: [[0, 0, 255], [0, 0, 255], [0, 0, 255]],
      }),
      positions: [10, -1, 5, 14, 1, 13, 10, 1, 5],
      colours: [1, 0, 0, 1, 0, 0, 1, 0, 0],
      dominant: "red",
    },
    {
      name: "float-rgb",
      file: pnts({ positions: [[0, 0, 0], [2, 0, 0], [0, 2, 0]], rgb: [[0, 0, 255], [0, 0, 255], [0, 0, 255]] }),
      positions: [0, 0, 0, 2, 0, 0, 0, 2, 0],
      colours: [0, 0, 1, 0, 0, 1, 0, 0, 1],
      dominant: "blue",
    },
    {
      name: "no-colour",
      file: pnts({ positions: [[0, 0, 0], [2, 0, 0], [0, 2, 0], [0, 0, 2]] }),
      positions: [0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 2],
      colours: null,
      dominant: "green",
    },
  ];
  test("PNTS: quantized and float positions, RGBA over RGB, green without colours", async () => {
    for (const c of pointClouds) {
      const files = { "tileset.json": tilesetJson({ content: { uri: "points.pnts" } }), "points.pnts": c.file };
      const { page, outcome } = await openTileset("pnts-" + c.name, files);
      assert.equal(outcome.ok, true, c.name + ": " + outcome.message);
      const [object] = await placedObjects(page);
      assert.ok(near(object.points.positions, c.positions), `${c.name}: positions ${object.points.positions}`);
      if (c.colours) {
        assert.ok(near(object.points.colours, c.colours), `${c.name}: colours ${object.points.colours}`);
        assert.equal(object.points.vertexColors, true);
      } else {
        assert.equal(object.points.colours, null);
        assert.equal(object.points.colour, 0x70d39a);
      }
      assert.equal(object.points.size, 1.5);
      assert.equal(object.points.sizeAttenuation, true);
      const pixels = await screenshotCase(page, "pnts-" + c.name);
      assertNotBlank(assert, pixels, c.name);
      const top = Object.entries(pixels.colours).sort((a, b) => b[1] - a[1])[0][0];
      assert.equal(top, c.dominant, `${c.name}: drawn colours ${JSON.stringify(pixels.colours)}`);
      await page.close();
    }
  });

  // A large point tileset shows from its first content on: framed and drawn while the walk goes on,
  // the status counting; what is on the GPU is not also kept on the page.
  test("large point contents are drawn as they arrive and held once", async () => {
    const side = 300; // 90,000 points a content
    const cloud = (k) => {
      const positions = [];
      for (let i = 0; i < side * side; i++) positions.push([(i % side) / 10 + k * 31, Math.floor(i / side) / 10, (k % 3) * 0.5]);
      return pnts({ positions, rgb: positions.map((_, i) => [i % 256, 128, 255 - (i % 256)]) });
    };
    const files = { "tileset.json": tilesetJson({ children: Array.from({ length: 12 }, (_, k) => ({ content: { uri: `c${k}.pnts` } })) }) };
    for (let k = 0; k < 12; k++) files[`c${k}.pnts`] = cloud(k);
    const { assetBase } = viewer.server.mount("progressive", files, { delayMs: 150 });
    const page = await viewer.browser.newPage({ viewport: { width: 800, height: 600 } });
    await page.goto(viewerAddress(viewer.server.origin, { job: "job-progressive", format: "3dtiles", assetBase }));
    await page.waitForFunction(() => window.__vaxoPreview && window.__vaxoPreview.stage && window.__vaxoPreview.stage.root.children.length >= 2, null, { timeout: 60_000 });
    const early = await page.evaluate(() => {
      const { root, camera } = window.__vaxoPreview.stage;
      return {
        drawn: root.children.length,
        status: document.getElementById("status").textContent,
        framed: camera.position.toArray().join() !== "6,5,7",
        message: document.getElementById("message").hidden || document.getElementById("message").textContent === "",
      };
    });
    assert.ok(early.drawn < 12, "the walk had ended already: " + early.drawn);
    assert.match(early.status, /^读取内容 \d+$/);
    assert.equal(early.framed, true, "the first contents are not in view while loading");
    assert.equal(early.message, true, "the reading notice still covers the drawn contents");
    await screenshotCase(page, "pnts-progressive-early");
    const outcome = await page.evaluate(() => window.__vaxoPreview.finished);
    assert.equal(outcome.ok, true, outcome.message);
    await waitUntilDrawn(page);
    const held = await page.evaluate(() =>
      window.__vaxoPreview.stage.root.children.map((o) => [o.geometry.getAttribute("position").array, o.geometry.getAttribute("color").array]
        .map((a) => (a ? a.constructor.name + ":" + a.byteLength : null))),
    );
    assert.equal(held.length, 12);
    assert.deepEqual(held.filter((h) => h.some(Boolean)), [], "arrays kept on the page after upload");
    assert.equal(await page.textContent("#status"), "12 个内容");
    await page.close();
  });

  // While a large point tileset loads the page keeps answering: drawing it must not hold the
  // main thread for seconds each time a content arrives.
  const CLICK_BOUND_MS = 1000;
  const loadingSizes = [
    { width: 1280, height: 820 },
    { width: 980, height: 640 },
  ];
  test("clicks are answered within a bound while a large point tileset loads", { timeout: 600_000 }, async () => {
    const side = 400; // 160,000 points a content
    const positions = [];
    for (let i = 0; i < side * side; i++) positions.push([(i % side) / 20, Math.floor(i / side) / 20, Math.sin(i / 97) * 0.3]);
    const cloud = pnts({ positions, rgb: positions.map((_, i) => [(i * 7) % 256, 150, 255 - (i % 256)]) });
    const contents = 16;
    const files = {
      "tileset.json": tilesetJson({
        children: Array.from({ length: contents }, (_, k) => ({ content: { uri: `c${k}.pnts` }, transform: translation((k % 4) * 22, Math.floor(k / 4) * 22, 0) })),
      }),
    };
    for (let k = 0; k < contents; k++) files[`c${k}.pnts`] = cloud;

    for (const viewport of loadingSizes) {
      const size = viewport.width + "x" + viewport.height;
      // Contents arrive at a steady pace, so the clicks below fall well inside the load.
      const { assetBase } = viewer.server.mount("loading-" + size, files, { delayMs: 300 });
      const page = await viewer.browser.newPage({ viewport });
      await page.addInitScript(() => {
        window.__clickDelays = [];
        addEventListener("click", (event) => window.__clickDelays.push(performance.now() - event.timeStamp), true);
      });
      await page.goto(viewerAddress(viewer.server.origin, { job: "job-loading", format: "3dtiles", assetBase }));
      // Eight contents (1.3 million points) in the scene before the first click.
      await page.waitForFunction(() => window.__vaxoPreview?.stage?.root.children.length >= 8, null, { timeout: 300_000, polling: 100 });
      const box = await page.locator("#title").boundingBox();
      const waited = [];
      for (let i = 0; i < 5; i++) {
        const started = Date.now();
        await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
        waited.push(Date.now() - started);
        await new Promise((resolve) => setTimeout(resolve, 150));
      }
      const status = await page.textContent("#status");
      assert.match(status, /^读取内容 \d+$/, size + ": the clicks came after the load");
      await screenshotCase(page, "pnts-loading-" + size);
      const delays = await page.evaluate(() => window.__clickDelays);
      assert.equal(delays.length, 5, size);
      const longest = Math.max(...delays, ...waited);
      assert.ok(longest < CLICK_BOUND_MS, `${size}: a click waited ${Math.round(longest)} ms (in the page ${delays.map(Math.round)}, round trips ${waited})`);

      const outcome = await page.evaluate(() => window.__vaxoPreview.finished);
      assert.equal(outcome.ok, true, outcome.message);
      await waitUntilDrawn(page, 300_000);
      assert.equal(await page.textContent("#status"), contents + " 个内容");
      assertNotBlank(assert, await screenshotCase(page, "pnts-loaded-" + size), size);
      await page.close();
    }
  });

  test("25 failing contents: the tooltip lists 20, the message box 5, each with the count of the rest", async () => {
    const good = boxGlb({ min: [0, 0, 0], max: [2, 1, 1] });
    const short = Buffer.from("b3dm\x01\x00\x00\x00tooshort", "latin1");
    const badMagic = Buffer.concat([Buffer.from("pntz"), pnts({ positions: [[0, 0, 0]] }).subarray(4)]);
    // Same length, so the header stays right: the feature table then names no position property.
    const noPositions = Buffer.from(pnts({ positions: [[0, 0, 0]] }).toString("latin1").replace('"POSITION"', '"POSITIOX"'), "latin1");
    const failing = [
      ["bad/magic.pnts", badMagic, "无效的 PNTS 内容"],
      ["bad/zero.pnts", pnts({ positions: [[0, 0, 0]], pointsLength: 0 }), "PNTS 点数量无效"],
      ["bad/nopos.pnts", noPositions, "PNTS 缺少 POSITION/POSITION_QUANTIZED"],
      ["bad/short.b3dm", short, "无效的 B3DM 内容"],
      ["bad/missing.json", undefined, "无法读取 tileset.json (404)"],
    ];
    for (let i = 0; i < 15; i++) failing.push([`gone/${i}.b3dm`, undefined, null]);
    for (let i = 0; i < 5; i++) failing.push([`gone/${i}.glb`, undefined, null]);
    const files = { "tileset.json": null, "ok/1.glb": good, "ok/2.glb": good, "ok/3.glb": good };
    for (const [name, body] of failing) if (body) files[name] = body;
    const contents = [...["ok/1.glb", "ok/2.glb", "ok/3.glb"], ...failing.map(([name]) => name)].map((uri) => ({ uri }));
    files["tileset.json"] = tilesetJson({ contents });

    const { page, outcome, base } = await openTileset("failures", files);
    assert.equal(outcome.ok, true, outcome.message);
    const line = ([name, , message]) =>
      message === null ? "读取失败 (404): " + base + name : message + "：" + base + name;
    const lines = failing.slice(0, 20).map(line);
    // The last five are glTF loader failures past the 20 kept records.
    assert.match(failing[24][0], /\.glb$/);

    const state = await viewerState(page);
    assert.equal(state.status, "3 个内容，25 个加载失败");
    assert.equal(state.statusTooltip, [...lines, "…另有 5 处失败未列出"].join("\n"));
    assert.equal(
      state.message,
      "已显示 3 个内容，25 个内容加载失败：\n" + [...lines.slice(0, 5), "…另有 20 处失败未列出"].join("\n") + "\n（点击本提示可关闭）",
    );
    assert.equal(state.messageShown, true);
    assert.equal(state.messageError, false);
    assertNotBlank(assert, await screenshotCase(page, "tiles-failures"), "failures");
    await page.click("#message");
    assert.equal((await viewerState(page)).messageShown, false);
    await page.close();
  });

  test("nothing displayable: the failures follow the message; Draco-compressed models are failures", async () => {
    const { json, bin } = boxGltfParts();
    json.extensionsUsed = ["KHR_draco_mesh_compression"];
    json.extensionsRequired = ["KHR_draco_mesh_compression"];
    const files = {
      "tileset.json": tilesetJson({ content: { uri: "short.b3dm" }, children: [{ content: { uri: "draco.glb" } }] }),
      "short.b3dm": Buffer.from("b3dm"),
      "draco.glb": glb(json, bin),
    };
    const { page, outcome, base } = await openTileset("nothing", files);
    assert.equal(outcome.ok, false);
    const state = await viewerState(page);
    assert.equal(state.status, "加载失败");
    assert.equal(state.messageError, true);
    const [head, first, second, ...rest] = state.message.split("\n");
    assert.equal(head, "产物中没有可显示的三维内容：");
    assert.equal(first, "无效的 B3DM 内容：" + base + "short.b3dm");
    assert.match(second, /DRACOLoader/);
    assert.ok(second.endsWith("：" + base + "draco.glb"), second);
    assert.deepEqual(rest, []);
    assert.equal(state.statusTooltip, [first, second].join("\n"));
    await screenshotCase(page, "tiles-nothing");
    await page.close();
  });
});

// East-north-up at a place on the WGS84 ellipsoid, as a column-major tile transform into the earth-centred frame.
function enuToEcef(lonDeg, latDeg) {
  const lon = (lonDeg * Math.PI) / 180;
  const lat = (latDeg * Math.PI) / 180;
  const a = 6378137;
  const e2 = 6.69437999014e-3;
  const n = a / Math.sqrt(1 - e2 * Math.sin(lat) ** 2);
  const origin = [n * Math.cos(lat) * Math.cos(lon), n * Math.cos(lat) * Math.sin(lon), n * (1 - e2) * Math.sin(lat)];
  const east = [-Math.sin(lon), Math.cos(lon), 0];
  const north = [-Math.sin(lat) * Math.cos(lon), -Math.sin(lat) * Math.sin(lon), Math.cos(lat)];
  const up = [Math.cos(lat) * Math.cos(lon), Math.cos(lat) * Math.sin(lon), Math.sin(lat)];
  return [...east, 0, ...north, 0, ...up, 0, ...origin, 1];
}

// The size of everything under the root group in the viewer's own axes (y up).
function worldSize(page) {
  return page.evaluate(() => {
    const min = [Infinity, Infinity, Infinity];
    const max = [-Infinity, -Infinity, -Infinity];
    window.__vaxoPreview.stage.root.traverse((object) => {
      const position = object.geometry && object.geometry.getAttribute("position");
      if (!position) return;
      const m = object.matrixWorld.elements;
      for (let i = 0; i < position.count; i++) {
        const [x, y, z] = [position.getX(i), position.getY(i), position.getZ(i)];
        const world = [0, 1, 2].map((r) => m[r] * x + m[4 + r] * y + m[8 + r] * z + m[12 + r]);
        world.forEach((v, r) => {
          min[r] = Math.min(min[r], v);
          max[r] = Math.max(max[r], v);
        });
      }
    });
    return max.map((v, r) => v - min[r]);
  });
}

// 3D Tiles are z-up and their glTF contents y-up: the viewer shows both upright, a ground plane lying flat.
const upright = [
  {
    name: "points on a local frame",
    files: { "tileset.json": tilesetJson({ content: { uri: "flat.pnts" } }), "flat.pnts": pnts({ positions: [[0, 0, 0], [10, 0, 0], [0, 10, 0], [0, 0, 5]] }) },
    size: [10, 5, 10],
  },
  {
    name: "a glb tile whose model is tall in y",
    files: { "tileset.json": tilesetJson({ content: { uri: "tall.glb" } }), "tall.glb": boxGlb({ min: [0, 0, 0], max: [2, 6, 1] }) },
    size: [2, 6, 1],
  },
  {
    name: "a b3dm tile of a tileset that says its glTF is z-up",
    files: {
      "tileset.json": Buffer.from(JSON.stringify({ asset: { version: "1.0", gltfUpAxis: "Z" }, geometricError: 1, root: { content: { uri: "tall.b3dm" } } })),
      "tall.b3dm": b3dm(boxGlb({ min: [0, 0, 0], max: [2, 1, 6] })),
    },
    size: [2, 6, 1],
  },
  {
    name: "points placed on the globe",
    files: {
      "tileset.json": tilesetJson({ transform: enuToEcef(116.39, 39.91), content: { uri: "flat.pnts" } }),
      "flat.pnts": pnts({ positions: [[0, 0, 0], [10, 0, 0], [0, 10, 0], [0, 0, 5]] }),
    },
    size: [10, 5, 10],
  },
  {
    // A cloud without a coordinate system keeps its raw projected coordinates: far from the origin,
    // yet not on the globe.
    name: "points in raw projected coordinates",
    files: {
      "tileset.json": tilesetJson({ content: { uri: "flat.pnts" } }),
      "flat.pnts": pnts({ positions: [[0, 0, 0], [10, 0, 0], [0, 10, 0], [0, 0, 5]], rtc: [449500, 4418500, 52] }),
    },
    size: [10, 5, 10],
    // As the preview pane and its popped-out window show it at the window's two sizes.
    viewports: [
      { width: 1280, height: 820 },
      { width: 980, height: 640 },
    ],
  },
];

test("tilesets stand upright, framed from above at an angle", { skip }, async () => {
  for (const c of upright) {
    for (const viewport of c.viewports ?? [undefined]) {
      const name = "upright-" + c.name.replace(/\W+/g, "-") + (viewport ? `-${viewport.width}x${viewport.height}` : "");
      const { page, outcome } = await openTileset(name, c.files, undefined, { viewport });
      assert.equal(outcome.ok, true, c.name + ": " + outcome.message);
      const size = await worldSize(page);
      // The globe's normal is the geodetic one, not the model's own up, so allow for the float32 points.
      assert.ok(near(size, c.size, 0.05), `${c.name}: size in the viewer ${size.map((v) => v.toFixed(3))}, wanted ${c.size}`);
      const state = await viewerState(page);
      assert.ok(state.camera[1] > 0 && Math.hypot(state.camera[0], state.camera[2]) > state.camera[1], `${c.name}: camera ${state.camera}`);
      assertNotBlank(assert, await screenshotCase(page, name), c.name);
      await page.close();
    }
  }
});
