// The graph editor with a scripted catalogue: insertion from tiles, links by real mouse
// drags, catalogue checks with suggestions, fan-in slots, the default sink, pixel
// ratio 2, and the localised, cut-down canvas menus.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { logLines, waitForLog } from "./helpers/app.mjs";
import { scriptedPages } from "./helpers/suites.mjs";
import {
  clickTile,
  clientPoint,
  closeMenus,
  connectByMouse,
  drag,
  links,
  menuEntries,
  nodes,
  sinkId,
  slotPoint,
} from "./helpers/graph.mjs";

const { skip, open } = scriptedPages();

describe("inserting nodes", { skip }, () => {
  test("clicks stack sources down the left column and sinks down the right", async () => {
    const { page, context } = await open();
    for (let i = 0; i < 3; i += 1) await clickTile(page, "input-formats", "glb");
    let all = await nodes(page);
    assert.deepEqual(all.filter((n) => n.format === "glb").map((n) => n.pos), [[18, 24], [18, 190], [18, 356]]);
    assert.deepEqual(all.find((n) => n.format === "glb").size, [240, 148]);

    const width = await page.$eval("#graph-wrapper", (e) => e.getBoundingClientRect().width);
    await clickTile(page, "output-formats", "kml");
    all = await nodes(page);
    const kml = all.find((n) => n.format === "kml");
    assert.equal(kml.pos[0], Math.round(width - 240 - 8), "the right column keeps 8 px clear of the edge");
    assert.ok(kml.pos[1] > 80 + 148, "below the default sink: " + kml.pos[1]);

    await page.focus('#input-formats .node-tile[data-format="obj"]');
    await page.keyboard.press("Enter");
    await page.keyboard.press(" ");
    assert.equal((await nodes(page)).filter((n) => n.format === "obj").length, 2);
    assert.match(await page.$eval("#panel", (e) => e.textContent), /从左侧拖入格式节点/, "inserting does not draw the inspector");
    await context.close();
  });

  test("a tile dragged onto the canvas adds there; released elsewhere adds nothing", async () => {
    const { page, context } = await open();
    const tile = await page.$eval('#input-formats .node-tile[data-format="gltf"]', (e) => {
      const r = e.getBoundingClientRect();
      return [r.left + 20, r.top + 10];
    });
    const area = await page.$eval("#graph-wrapper", (e) => {
      const r = e.getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    });
    const count = async () => (await nodes(page)).length;
    await drag(page, tile, [area.left + 300, area.top + 400]);
    const added = (await nodes(page)).at(-1);
    assert.equal(added.format, "gltf");
    assert.deepEqual(added.pos, [190, 370]);

    const inspector = await page.$eval("#panel", (e) => {
      const r = e.getBoundingClientRect();
      return [r.left + 100, r.top + 300];
    });
    await drag(page, tile, inspector);
    assert.equal(await count(), 2, "released over the inspector");
    await drag(page, tile, [tile[0] + 3, tile[1] + 3]);
    assert.equal(await count(), 3, "a press that hardly moved is a click");
    await drag(page, tile, [area.left, area.top + 200]);
    assert.equal(await count(), 4, "released on the canvas edge");
    await context.close();
  });
});

test("a native drag and drop names the format by its data", { skip }, async () => {
  const { page, context } = await open();
  const dropped = await page.evaluate(() => {
    const area = document.getElementById("graph-wrapper");
    const r = area.getBoundingClientRect();
    const drop = (types) => {
      const data = new DataTransfer();
      for (const [type, value] of Object.entries(types)) data.setData(type, value);
      const at = { bubbles: true, cancelable: true, clientX: r.left + 400, clientY: r.top + 300, dataTransfer: data };
      const over = new DragEvent("dragover", at);
      document.getElementById("graphCanvas").dispatchEvent(over);
      document.getElementById("graphCanvas").dispatchEvent(new DragEvent("drop", at));
      return over.defaultPrevented;
    };
    const first = drop({ "text/plain": "obj", format: "glb" });
    const before = GRAPH._nodes.length;
    drop({ "text/uri-list": "http://example/x" });
    const last = GRAPH._nodes.at(-1);
    return { first, added: last.format.name, pos: [...last.pos].map(Math.round), unchanged: GRAPH._nodes.length === before };
  });
  assert.deepEqual(dropped, { first: true, added: "glb", pos: [290, 270], unchanged: true });
  await context.close();
});

describe("links", { skip }, () => {
  test("a real drag links a source to the sink; a pair without a direction is refused with a suggestion", async () => {
    const { page, context } = await open();
    const sink = await sinkId(page);
    const glb = await clickTile(page, "input-formats", "glb");
    await connectByMouse(page, glb, sink);
    await waitForLog(page, '(line) => line.startsWith("✗ glTF Binary (GLB) → Cesium 3D Tiles")');
    assert.deepEqual(await links(page), []);
    const lines = await logLines(page);
    assert.ok(lines.includes("✗ glTF Binary (GLB) → Cesium 3D Tiles 不可直连（建议中转: gltf）"), lines.join("\n"));

    const las = await clickTile(page, "input-formats", "las");
    const kml = await clickTile(page, "output-formats", "kml");
    await connectByMouse(page, las, kml);
    await waitForLog(page, '(line) => line.startsWith("✗ LAS 点云 → Google KML")');
    assert.ok((await logLines(page)).includes("✗ LAS 点云 → Google KML 不可直连"), "no suggestion without an intermediate");

    const gltf = await clickTile(page, "input-formats", "gltf");
    await connectByMouse(page, gltf, sink);
    await waitForLog(page, '(line) => line.startsWith("连线更新")');
    assert.deepEqual(await links(page), [["gltf", "3dtiles", 0]]);
    assert.equal((await logLines(page))[0], "连线更新：★  Cesium 3DTiles  ·  终点 已接收 1 个来源");
    const sinkNode = (await nodes(page)).find((n) => n.id === sink);
    assert.deepEqual(sinkNode.inputs, [["来源 1", true], ["来源 2", false]]);
    await context.close();
  });

  test("the links of the selected node keep their blue and are drawn wider", async () => {
    const { page, context } = await open();
    const sink = await sinkId(page);
    const obj = await clickTile(page, "input-formats", "obj");
    await connectByMouse(page, obj, sink);
    // Pixels of the link colour between the two nodes, and of near-white inside the link's band.
    const linkPixels = () =>
      page.evaluate(
        ([from, to]) =>
          new Promise((resolve) =>
            requestAnimationFrame(() => {
              const a = GRAPH.getNodeById(from);
              const b = GRAPH.getNodeById(to);
              const ratio = CANVAS.ds.pixelRatio || 1;
              const px = (x, y) => [(x + CANVAS.ds.offset[0]) * CANVAS.ds.scale * ratio, (y + CANVAS.ds.offset[1]) * CANVAS.ds.scale * ratio];
              const [x0, y0] = px(a.pos[0] + a.size[0] + 12, Math.min(a.pos[1], b.pos[1]));
              const [x1, y1] = px(b.pos[0] - 12, Math.max(a.pos[1] + a.size[1], b.pos[1] + b.size[1]));
              const w = Math.max(1, Math.round(x1 - x0));
              const h = Math.max(1, Math.round(y1 - y0));
              const data = CANVAS.canvas.getContext("2d").getImageData(Math.round(x0), Math.round(y0), w, h).data;
              let blue = 0;
              for (let i = 0; i < data.length; i += 4) {
                if (Math.hypot(data[i] - 0x1e, data[i + 1] - 0x76, data[i + 2] - 0xb9) < 24) blue += 1;
              }
              resolve(blue);
            }),
          ),
        [obj, sink],
      );
    const plain = await linkPixels();
    assert.ok(plain > 50, "the link is drawn in blue: " + plain);
    await page.evaluate((id) => {
      CANVAS.selectNode(GRAPH.getNodeById(id));
      CANVAS.setDirty(true, true);
    }, sink);
    const selected = await linkPixels();
    assert.ok(selected > plain * 1.2, `the selected node's link stays blue and stands out: ${selected} blue pixels, ${plain} before`);
    await context.close();
  });

  test("the graph draws background and links on its visible canvas alone, and stops drawing when idle", async () => {
    const { page, context } = await open();
    const sink = await sinkId(page);
    const obj = await clickTile(page, "input-formats", "obj");
    await connectByMouse(page, obj, sink);
    assert.equal(await page.evaluate(() => CANVAS.bgcanvas === CANVAS.canvas && CANVAS.bgctx === CANVAS.ctx), true,
      "no second canvas is kept and copied each frame");
    // The background colour where nothing is drawn, and the link between the nodes.
    const pixels = await page.evaluate(
      ([from, to]) =>
        new Promise((resolve) =>
          requestAnimationFrame(() => {
            const ratio = CANVAS.ds.pixelRatio || 1;
            const px = (x, y) => [
              Math.round((x + CANVAS.ds.offset[0]) * CANVAS.ds.scale * ratio),
              Math.round((y + CANVAS.ds.offset[1]) * CANVAS.ds.scale * ratio),
            ];
            const ctx = CANVAS.canvas.getContext("2d");
            const a = GRAPH.getNodeById(from);
            const b = GRAPH.getNodeById(to);
            const [ex, ey] = px(a.pos[0] + a.size[0] / 2, a.pos[1] + a.size[1] + 60);
            const empty = Array.from(ctx.getImageData(ex, ey, 1, 1).data);
            const [x0, y0] = px(a.pos[0] + a.size[0] + 12, Math.min(a.pos[1], b.pos[1]));
            const [x1, y1] = px(b.pos[0] - 12, Math.max(a.pos[1] + a.size[1], b.pos[1] + b.size[1]));
            const data = ctx.getImageData(x0, y0, Math.max(1, x1 - x0), Math.max(1, y1 - y0)).data;
            let blue = 0;
            for (let i = 0; i < data.length; i += 4) {
              if (Math.hypot(data[i] - 0x1e, data[i + 1] - 0x76, data[i + 2] - 0xb9) < 24) blue += 1;
            }
            resolve({ empty, blue });
          }),
        ),
      [obj, sink],
    );
    assert.deepEqual(pixels.empty, [0xfa, 0xfb, 0xfc, 255], "the canvas background");
    assert.ok(pixels.blue > 50, "the link is drawn: " + pixels.blue);
    // Frames with nothing to draw end the frame loop.
    await page.waitForFunction(() => !CANVAS.is_rendering, null, { timeout: 5000 });
    await page.evaluate(() => CANVAS.setDirty(false, true));
    await page.waitForFunction(() => !CANVAS.is_rendering, null, { timeout: 5000 });
    await context.close();
  });

  test("fan-in slots grow, keep a second source off the first slot, and shrink", async () => {
    const { page, context } = await open();
    const sink = await sinkId(page);
    const gltf = await clickTile(page, "input-formats", "gltf");
    const obj = await clickTile(page, "input-formats", "obj");
    const osgb = await clickTile(page, "input-formats", "osgb");
    await connectByMouse(page, gltf, sink, 0);
    await connectByMouse(page, obj, sink, 0); // dropped on the occupied first slot
    const sinkState = async () => (await nodes(page)).find((n) => n.id === sink);
    assert.deepEqual(await links(page), [["gltf", "3dtiles", 0], ["obj", "3dtiles", 1]]);
    let state = await sinkState();
    assert.deepEqual(state.inputs, [["来源 1", true], ["来源 2", true], ["来源 3", false]]);
    assert.equal(state.size[1], 158);
    assert.equal(await page.evaluate((id) => GRAPH.getNodeById(id)._nodeHeight(), sink), 158);

    await page.evaluate(
      ([id]) => {
        const n = GRAPH.getNodeById(id);
        n.outputData = { job_id: "x" };
        n.params.__output_path = "/somewhere";
      },
      [sink],
    );
    await page.evaluate((id) => GRAPH.getNodeById(id).disconnectInput(0), sink);
    state = await sinkState();
    assert.deepEqual(state.inputs, [["来源 1", false], ["来源 2", true], ["来源 3", false]], "slot 2 still linked keeps three");
    assert.deepEqual(
      await page.evaluate((id) => [GRAPH.getNodeById(id).outputData, GRAPH.getNodeById(id).params.__output_path], sink),
      [null, null],
      "results dropped when the number of sources changes",
    );
    await page.evaluate((id) => GRAPH.getNodeById(id).disconnectInput(1), sink);
    state = await sinkState();
    assert.deepEqual(state.inputs, [["来源 1", false]]);
    assert.equal(state.size[1], 148);

    // with every slot taken, a drop appends a new one
    await connectByMouse(page, gltf, sink, 0);
    await connectByMouse(page, obj, sink, 1);
    await connectByMouse(page, osgb, sink, 0);
    assert.equal((await links(page)).length, 3);
    assert.deepEqual((await sinkState()).inputs.map((i) => i[1]), [true, true, true, false]);
    await context.close();
  });

  test("a link's own menu deletes it", async () => {
    const { page, context } = await open();
    const sink = await sinkId(page);
    const gltf = await clickTile(page, "input-formats", "gltf");
    await connectByMouse(page, gltf, sink);
    // The centre is where the last drawing put it: redraw until two drawings agree, so a placement
    // or a view change still on its way after the connection cannot move the link from under the click.
    const center = await page.evaluate(async () => {
      const drawn = () => {
        const link = Object.values(GRAPH.links)[0];
        return link && link._pos ? [link._pos[0], link._pos[1], CANVAS.ds.offset[0], CANVAS.ds.offset[1], CANVAS.ds.scale] : null;
      };
      let last = null;
      for (let i = 0; i < 200; i++) {
        CANVAS.setDirty(true, true);
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        const now = drawn();
        if (now && last && now.every((v, k) => v === last[k])) return now.slice(0, 2);
        last = now;
      }
      return last && last.slice(0, 2);
    });
    assert.ok(center, "the link's centre is drawn");
    const point = await clientPoint(page, center[0], center[1]);
    await page.mouse.click(point[0], point[1]);
    await page.waitForSelector(".litecontextmenu", { timeout: 10_000 });
    assert.deepEqual(await menuEntries(page), [{ title: null, entries: ["删除连接"] }]);
    await page.click(".litecontextmenu .litemenu-entry");
    assert.deepEqual(await links(page), []);
    await context.close();
  });
});

describe("canvas", { skip }, () => {
  test("at pixel ratio 2 the drawing is sharp and clicks hit the nodes", async () => {
    const { page, context } = await open(null, { deviceScaleFactor: 2 });
    const sizes = await page.evaluate(() => {
      const c = CANVAS.canvas;
      return [c.width, parseInt(c.style.width, 10), c.height, parseInt(c.style.height, 10)];
    });
    assert.equal(sizes[0], sizes[1] * 2);
    assert.equal(sizes[2], sizes[3] * 2);
    const glb = await clickTile(page, "input-formats", "glb");
    // a click inside the body near the node's bottom-right selects it
    const point = await clientPoint(page, 18 + 230, 24 + 140);
    await page.mouse.click(point[0], point[1]);
    await page.waitForFunction(() => document.querySelector("#panel .insp-title")?.textContent === "glTF Binary (GLB)");
    assert.equal(await page.evaluate(() => SELECTED_NODE && SELECTED_NODE.format.name), "glb");
    // just above the drawn body hits nothing
    const above = await clientPoint(page, 18 + 100, 24 - 10);
    await page.mouse.click(above[0], above[1]);
    await page.waitForFunction(() => SELECTED_NODE === null);
    // links by mouse land as drawn
    const gltf = await clickTile(page, "input-formats", "gltf");
    await connectByMouse(page, gltf, await sinkId(page));
    assert.deepEqual(await links(page), [["gltf", "3dtiles", 0]]);
    // the pixels under the node are drawn at twice the resolution: the sink's black frame
    const frame = await page.evaluate(() => {
      const n = DEFAULT_OUTPUT_NODE;
      const ctx = CANVAS.canvas.getContext("2d");
      const r = 2;
      const x = Math.round((n.pos[0] + CANVAS.ds.offset[0]) * r) + 1;
      const y = Math.round((n.pos[1] + 36.5 + CANVAS.ds.offset[1]) * r);
      return Array.from(ctx.getImageData(x + 100, y, 1, 1).data);
    });
    assert.ok(frame[0] < 60 && frame[3] > 200, "black title line under the drawn title row: " + frame);
    void glb;
    await context.close();
  });

  // Every full clear of the graph's canvas, with the canvas's size at the time: each drawing pass
  // clears it whole.
  const countFullClears = `window.__graphClears = [];
    const clearRect = CanvasRenderingContext2D.prototype.clearRect;
    CanvasRenderingContext2D.prototype.clearRect = function (x, y, w, h) {
      if (this.canvas.id === "graphCanvas" && !x && !y && w === this.canvas.width && h === this.canvas.height)
        window.__graphClears.push(w + "x" + h);
      return clearRect.apply(this, arguments);
    };`;

  test("the first view draws the graph once, at the size of its area", async () => {
    const { page, context } = await open(null, { before: countFullClears });
    await page.waitForFunction(() => !CANVAS.is_rendering, null, { timeout: 5000 });
    const atStart = await page.evaluate(() => window.__graphClears.splice(0));
    await page.evaluate(() => CANVAS.draw(true, true));
    const onePass = await page.evaluate(() => window.__graphClears.splice(0));
    const size = await page.evaluate(() => CANVAS.canvas.width + "x" + CANVAS.canvas.height);
    assert.ok(onePass.length > 0 && onePass.every((s) => s === size), "a drawing pass clears the canvas: " + onePass);
    assert.deepEqual(atStart, onePass, "the start-up drew as many passes as one");
    await context.close();
  });

  test("the frame loop ends a few frames after the last change", async () => {
    const { page, context } = await open();
    await page.waitForFunction(() => !CANVAS.is_rendering, null, { timeout: 5000 });
    const frames = await page.evaluate(
      () =>
        new Promise((resolve) => {
          let count = 0;
          const draw = CANVAS.draw;
          CANVAS.draw = function countedDraw() {
            count += 1;
            return draw.apply(this, arguments);
          };
          CANVAS.setDirty(true, false);
          const check = () => (CANVAS.is_rendering || count === 0 ? setTimeout(check, 20) : resolve(count));
          setTimeout(check, 20);
        }),
    );
    assert.ok(frames >= 2 && frames <= 10, "frames drawn or checked after one change: " + frames);
    await context.close();
  });

  test("the default sink stays in view when the window narrows", async () => {
    const { page, context } = await open();
    await page.setViewportSize({ width: 1000, height: 700 });
    // The canvas has been fitted to the narrowed area (its resize handlers have run).
    await page.waitForFunction(() => {
      const area = document.getElementById("graph-wrapper").getBoundingClientRect();
      return window.innerWidth === 1000 && CANVAS.canvas.style.width === `${Math.round(area.width)}px`;
    });
    const [pos, size, area] = await page.evaluate(() => [
      [...DEFAULT_OUTPUT_NODE.pos],
      [...DEFAULT_OUTPUT_NODE.size],
      document.getElementById("graph-wrapper").getBoundingClientRect().width,
    ]);
    assert.equal(Math.round(pos[0]), Math.round(area - size[0] - 20));
    assert.equal(size[0], 280);
    await context.close();
  });

  // A wheel notch is one step of 1.1 around the pointer (never two where the engine also sends
  // the old wheel event), and the zoom keeps within 0.1 and 10.
  for (const viewport of [{ width: 1280, height: 820 }, { width: 980, height: 640 }]) {
    test(`the wheel zooms around the pointer, once a notch, within its limits (${viewport.width}×${viewport.height})`, async () => {
      const { page, context } = await open(null, { viewport });
      const scale = () => page.evaluate(() => CANVAS.ds.scale);
      const at = await clientPoint(page, 300, 200);
      await page.mouse.move(at[0], at[1]);
      await page.mouse.wheel(0, -100);
      await page.waitForFunction(() => CANVAS.ds.scale !== 1);
      await page.waitForTimeout(100);
      assert.ok(Math.abs((await scale()) - 1.1) < 1e-9, "one notch: " + (await scale()));
      const after = await clientPoint(page, 300, 200);
      assert.ok(Math.hypot(after[0] - at[0], after[1] - at[1]) < 0.5, `the point under the pointer moved from ${at} to ${after}`);
      for (let i = 0; i < 30; i += 1) await page.mouse.wheel(0, -100);
      await page.waitForFunction(() => CANVAS.ds.scale === 10);
      for (let i = 0; i < 60; i += 1) await page.mouse.wheel(0, 100);
      await page.waitForFunction(() => CANVAS.ds.scale === 0.1);
      await context.close();
    });
  }

  test("double-click on empty canvas opens nothing", async () => {
    const { page, context } = await open();
    const p = await clientPoint(page, 200, 500);
    await page.mouse.dblclick(p[0], p[1]);
    await page.waitForTimeout(200);
    assert.equal(await page.$$eval(".litesearchbox, .graphdialog, .litecontextmenu", (e) => e.length), 0);
    await context.close();
  });
});

describe("menus", { skip }, () => {
  async function rightClick(page, gx, gy) {
    const p = await clientPoint(page, gx, gy);
    await page.mouse.click(p[0], p[1], { button: "right" });
    await page.waitForSelector(".litecontextmenu");
  }

  test("Chinese menus: canvas, node, group, and an unremovable node", async () => {
    const { page, context } = await open();
    await rightClick(page, 100, 600);
    assert.deepEqual(await menuEntries(page), [{ title: null, entries: ["添加分组"] }]);
    await page.click(".litecontextmenu .litemenu-entry");
    const group = await page.evaluate(() => [GRAPH._groups.length, [...GRAPH._groups[0].pos]]);
    assert.equal(group[0], 1);

    await rightClick(page, group[1][0] + 20, group[1][1] + 5);
    assert.deepEqual(await menuEntries(page), [{ title: "分组", entries: ["重命名分组", "—", "删除分组"] }]);
    await page.click(".litecontextmenu .litemenu-entry:has-text('删除分组')");
    assert.equal(await page.evaluate(() => GRAPH._groups.length), 0);

    const glb = await clickTile(page, "input-formats", "glb");
    await rightClick(page, 18 + 120, 24 + 100);
    assert.deepEqual(await menuEntries(page), [{ title: "格式节点", entries: ["克隆节点", "折叠节点", "—", "删除节点"] }]);
    await page.click(".litecontextmenu .litemenu-entry:has-text('克隆节点')");
    const clone = await page.evaluate(() => {
      const n = GRAPH._nodes.at(-1);
      return [n.format.name, Math.round(n.pos[0]), Math.round(n.pos[1]), n.fileId, Object.keys(n.params).length];
    });
    assert.deepEqual(clone, ["glb", 23, 29, null, 0]);

    await page.evaluate((id) => {
      const n = GRAPH.getNodeById(id);
      n.removable = false;
      n.clonable = false;
    }, glb);
    await closeMenus(page);
    await page.evaluate(() => {
      GRAPH._nodes.at(-1).pos = [400, 500];
    });
    await rightClick(page, 18 + 60, 24 + 120);
    assert.deepEqual(await menuEntries(page), [{ title: "格式节点", entries: ["折叠节点", "—", "删除节点 (disabled)"] }]);
    assert.deepEqual(
      await page.evaluate(() => [VAXODesktopI18n.installPipelineContextMenuPolicy(), VAXODesktopI18n.installContextMenuLocalization()]),
      [false, true],
      "a second install changes nothing",
    );
    await context.close();
  });

  test("English menus when the locale begins with en", async () => {
    const { page, context } = await open(null, { before: "window.VAXO_LOCALE = ' EN-gb ';" });
    assert.equal(await page.evaluate(() => VAXODesktopI18n.getLocale()), "en-US");
    await rightClick(page, 100, 600);
    assert.deepEqual(await menuEntries(page), [{ title: null, entries: ["Add Group"] }]);
    await closeMenus(page);
    await clickTile(page, "input-formats", "glb");
    await rightClick(page, 18 + 120, 24 + 100);
    assert.deepEqual(await menuEntries(page), [{ title: "Format Node", entries: ["Clone Node", "Collapse Node", "—", "Remove Node"] }]);
    await closeMenus(page);
    await page.evaluate(() => VAXODesktopI18n.setLocale("zh"));
    await rightClick(page, 100, 600);
    assert.deepEqual(await menuEntries(page), [{ title: null, entries: ["添加分组"] }]);
    await context.close();
  });
});

test("truncate", { skip }, async () => {
  const { page, context } = await open();
  assert.deepEqual(
    await page.evaluate(() => [truncate("a".repeat(30), 24), truncate("abc", 24), truncate("a".repeat(24), 24)]),
    ["a".repeat(21) + "...", "abc", "a".repeat(24)],
  );
  await context.close();
});

void slotPoint;
