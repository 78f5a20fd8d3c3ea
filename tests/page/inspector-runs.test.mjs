// Input picking, the inspector and conversion runs through the bridge, with a scripted
// job system: request bodies and parameters, result and batch cards, saving.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { calls, logLines } from "./helpers/app.mjs";
import { jobCommands } from "./helpers/scripted.mjs";
import { scriptedPages } from "./helpers/suites.mjs";
import { clickTile, clientPoint, connectByMouse, sinkId } from "./helpers/graph.mjs";

const { skip, open } = scriptedPages(jobCommands());

// Adds a source node with a chosen input and links it to the sink; answers its id.
async function source(page, format, path, sink) {
  const id = await clickTile(page, "input-formats", format);
  await page.evaluate(
    ([nodeId, p]) => {
      window.__picks.push(p);
      return triggerUpload(GRAPH.getNodeById(nodeId));
    },
    [id, path],
  );
  if (sink !== undefined) await connectByMouse(page, id, sink);
  return id;
}

async function selectNode(page, id) {
  await page.evaluate((nodeId) => CANVAS.processNodeSelected(GRAPH.getNodeById(nodeId)), id);
}

async function runAndWait(page) {
  await page.click("#run-convert-btn");
  await page.waitForFunction(() => SELECTED_NODE && !SELECTED_NODE.isRunning && document.querySelector("#run-convert-btn")?.textContent !== "转换中，请稍候...");
}

async function convertBodies(page) {
  return (await calls(page, "submit_conversion")).map((c) => c.args.request);
}

describe("input picking", { skip }, () => {
  test("a double-click picks a file; its name is shown as text; the linked sink is selected", async () => {
    const { page, context } = await open();
    const sink = await sinkId(page);
    const gltf = await clickTile(page, "input-formats", "gltf");
    await connectByMouse(page, gltf, sink);
    await page.evaluate(() => window.__picks.push("/data/in/<b>x&amp;.gltf"));
    const at = await page.evaluate((id) => [...GRAPH.getNodeById(id).pos], gltf);
    const p = await clientPoint(page, at[0] + 120, at[1] + 100);
    await page.waitForTimeout(350); // a click within 300 ms of the link drag would be a double-click
    await page.mouse.click(p[0], p[1]);
    await page.waitForTimeout(400);
    await page.mouse.dblclick(p[0], p[1]);
    await page.waitForFunction(() => SELECTED_NODE && SELECTED_NODE.format.name === "3dtiles");
    const picked = await page.evaluate((id) => {
      const n = GRAPH.getNodeById(id);
      return [n.fileId, n.fileName, n.params.__server_path, n.statusText, n.agentScopeId, n.agentScopeExpiresAt];
    }, gltf);
    assert.deepEqual(picked, ["/data/in/<b>x&amp;.gltf", "<b>x&amp;.gltf", "/data/in/<b>x&amp;.gltf", "已选择本地输入", "scope-" + "/data/in/<b>x&amp;.gltf".length, 1900000000]);
    assert.deepEqual((await calls(page, "pick_input_path")).map((c) => c.args), [{ directory: false, extensions: ["gltf"] }]);
    assert.deepEqual((await calls(page, "agent_scope_open")).map((c) => c.args), [{ path: "/data/in/<b>x&amp;.gltf" }]);
    assert.ok((await logLines(page)).includes("已选择: <b>x&amp;.gltf"));
    const row = await page.$eval(".source-row .source-name", (e) => [e.textContent, e.title, e.children.length]);
    assert.deepEqual(row, ["1. <b>x&amp;.gltf", "<b>x&amp;.gltf", 0]);
    assert.equal(await page.$eval("#run-convert-btn", (e) => [e.textContent, e.disabled].join()), "运行转换,false");

    await selectNode(page, gltf);
    assert.equal(await page.$eval(".drop-zone .zone-name", (e) => e.textContent), "▣ <b>x&amp;.gltf");
    await context.close();
  });

  // The scope is for an agent: its refusal is said only while an agent is connected.
  test("folder inputs, a cancelled dialog and a refused scope", async () => {
    const { page, context } = await open(`{
      agent_scope_open: () => Promise.reject("resolve scope path: denied"),
      agent_connect_zephel: () => ({ request_id: "req-1", challenge_id: "c1", code: "111111", expires_at: Math.floor(Date.now() / 1000) + 60, deep_link: "quillon://converter/connect?request=req-1" }),
      agent_pairing_state: () => ({ state: "connected" }),
    }`);
    const osgb = await clickTile(page, "input-formats", "osgb");
    const before = (await logLines(page)).length;
    await page.evaluate((id) => triggerUpload(GRAPH.getNodeById(id)), osgb);
    assert.deepEqual((await calls(page, "pick_input_path")).map((c) => c.args), [{ directory: true, extensions: ["osgb"] }]);
    assert.equal((await logLines(page)).length, before, "a cancelled dialog logs nothing");

    await page.evaluate((id) => {
      window.__picks.push("/data/tiles/");
      return triggerUpload(GRAPH.getNodeById(id));
    }, osgb);
    let lines = await logLines(page);
    assert.equal(lines[0], "已选择: /data/tiles/");
    assert.ok(!lines.some((line) => line.startsWith("Zephel")), "no agent is connected: " + lines);
    assert.equal(await page.evaluate((id) => GRAPH.getNodeById(id).fileId, osgb), "/data/tiles/");

    await page.click("#zephel-agent-button");
    await page.waitForFunction(() => document.getElementById("zephel-connection-state").textContent === "已唤起泽斐智能体", null, { timeout: 10_000 });
    await page.evaluate((id) => {
      window.__picks.push("/data/tiles/");
      return triggerUpload(GRAPH.getNodeById(id));
    }, osgb);
    lines = await logLines(page);
    assert.deepEqual(lines.slice(0, 2), ["已选择: /data/tiles/", "Zephel 文件授权未建立: resolve scope path: denied"]);
    assert.equal(await page.evaluate((id) => GRAPH.getNodeById(id).fileId, osgb), "/data/tiles/");
    await context.close();
  });
});

describe("runs", { skip }, () => {
  test("one source: request, progress, success card, preview, save", async () => {
    const { page, context } = await open();
    const sink = await sinkId(page);
    const gltf = await source(page, "gltf", "/data/in/a.gltf", sink);
    await selectNode(page, sink);
    await page.evaluate(([s, g]) => {
      GRAPH.getNodeById(s).params.shared = "sink";
      GRAPH.getNodeById(g).params.shared = "source";
    }, [sink, gltf]);
    await runAndWait(page);
    const [body] = await convertBodies(page);
    assert.deepEqual(body, {
      input: "/data/in/a.gltf",
      output: "",
      to: "3dtiles",
      format: "gltf",
      params: { __server_path: "/data/in/a.gltf", shared: "sink", __output_path: null },
      overwrite: true,
    });
    const card = await page.$eval(".card:not(.fail)", (e) => e.innerText);
    assert.match(card, /✓ 转换成功\s+4\.0 KB · 3 tiles · 3 layers\s+耗时 2s/);
    const lines = await logLines(page);
    assert.deepEqual(lines.slice(0, 4), ["✓ a.gltf 完成 (2s, 3 tiles)", "100% done", "50% converting", "▶ gltf → 3dtiles..."]);
    assert.equal(await page.$eval("#status-toast", (e) => e.textContent), "✓ 转换完成");
    assert.equal(await page.$eval("#preview-iframe", (e) => e.getAttribute("src")), "./preview/index.html?job=job-1700000000-1&format=3dtiles");

    await page.evaluate(() => window.__saves.push("/out/a.json"));
    await page.click("text=保存转换产物到本地");
    await page.waitForFunction(() => window.__exports.length === 1);
    assert.deepEqual((await calls(page, "pick_output_path")).map((c) => c.args), [{ to: "3dtiles", suggestedName: "a", batch: false }]);
    assert.deepEqual(await page.evaluate(() => window.__exports[0]), { job_id: "job-1700000000-1", destination: "/out/a.json", overwrite: false });
    await page.waitForFunction(() => document.querySelector("#log-content > div").textContent.endsWith("已保存到本地: /out/a.json"));
    assert.deepEqual(await page.$eval("#status-toast", (e) => [e.className, e.textContent]), ["show ok", "已保存到本地: /out/a.json"]);

    await page.evaluate(() => window.__saves.push("/out/exists.json"));
    await page.click("text=保存转换产物到本地");
    await page.waitForFunction(() => window.__exports.length === 2);
    await page.waitForFunction(() => document.querySelector("#log-content > div").className === "err");
    assert.match((await logLines(page))[0], /^OUTPUT_CONFLICT: 目标已存在/);
    assert.deepEqual(
      await page.$eval("#status-toast", (e) => [e.className, e.textContent]),
      ["show err", "OUTPUT_CONFLICT: 目标已存在，未覆盖: /out/exists.json"],
      "a refused save is toasted, not only logged",
    );
    await context.close();
  });

  test("parameters: a drop-down's shown value, untouched fields, emptied numbers, sink over source", async () => {
    const { page, context } = await open();
    const terrain = await clickTile(page, "output-formats", "cesium-terrain");
    const shp = await source(page, "shp", "/data/roads.shp", terrain);
    await page.evaluate((id) => {
      GRAPH.getNodeById(id).params.max_zoom = 3;
    }, shp);
    await selectNode(page, terrain);
    const fields = await page.$$eval("#panel .param-field", (els) => els.map((e) => e.querySelector(".param-label").textContent));
    assert.deepEqual(fields, ["地形算法", "最小层级", "最大层级", "采样网格", "单瓦片三角形上限", "最大误差 (m)", "Gzip 压缩"]);
    const maxZoom = page.locator("#panel .param-field").nth(2).locator("input");
    await maxZoom.fill("7");
    const minZoom = page.locator("#panel .param-field").nth(1).locator("input");
    await minZoom.fill("");
    await runAndWait(page);
    const [body] = await convertBodies(page);
    assert.deepEqual(body.params, { __server_path: "/data/roads.shp", max_zoom: 7, __output_path: null, terrain_algorithm: "ctb", min_zoom: null });

    // a 3D Tiles sink shows anchor_alt 0 but sends nothing it was not given
    const sink = await sinkId(page);
    await source(page, "gltf", "/data/b.gltf", sink);
    await selectNode(page, sink);
    assert.equal(await page.locator("#panel .param-field").nth(2).locator("input").inputValue(), "0");
    await runAndWait(page);
    const bodies = await convertBodies(page);
    assert.deepEqual(bodies[1].params, { __server_path: "/data/b.gltf", __output_path: null });
    await context.close();
  });

  test("a batch of three whose second fails", async () => {
    const { page, context } = await open();
    const sink = await sinkId(page);
    await source(page, "gltf", "/data/one.gltf", sink);
    await source(page, "obj", "/data/fail-<two>.obj", sink);
    await source(page, "gltf", "/data/three.gltf", sink);
    await selectNode(page, sink);
    assert.equal(await page.$eval(".run-route", (e) => e.textContent), "批量 3 个输入 → Cesium 3D Tiles");
    await runAndWait(page);
    const batch = await page.$eval(".card:not(.fail)", (e) => e.innerText);
    assert.match(batch, /^! 2\/3 个任务完成\n/);
    const items = batch.split("\n").slice(1);
    assert.deepEqual(items.slice(0, 3), ["✓ 1. one.gltf：完成", "✗ 2. fail-<two>.obj：engine failed: bad input", "✓ 3. three.gltf：完成"]);
    assert.equal(await page.$eval(".card.fail", (e) => e.innerText), "转换失败\n1 个任务失败");
    assert.equal(await page.$eval("#status-toast", (e) => e.textContent), "批量完成 2/3");
    assert.equal(await page.$$eval("button", (els) => els.some((b) => b.textContent === "保存全部到本地")), false);
    assert.equal(await page.$eval("#preview-iframe", (e) => e.getAttribute("src")), "./preview/index.html?job=job-1700000000-1&format=3dtiles");
    assert.ok((await logLines(page)).includes("✗ fail-<two>.obj: engine failed: bad input"));
    await context.close();
  });

  test("choosing another node while a batch runs keeps its inspector; the sink shows its end when chosen again", async () => {
    const { page, context } = await open();
    const sink = await sinkId(page);
    const first = await source(page, "obj", "/data/one.obj", sink);
    await source(page, "gltf", "/data/two.gltf", sink);
    await source(page, "gltf", "/data/three.gltf", sink);
    await selectNode(page, sink);
    await page.click("#run-convert-btn");
    await page.waitForFunction((id) => (GRAPH.getNodeById(id).batchData || []).length === 1, sink);
    await selectNode(page, first);
    const heading = () => page.$eval("#panel .insp-title", (e) => e.textContent);
    assert.equal(await heading(), "Wavefront OBJ");
    await page.waitForFunction((id) => !GRAPH.getNodeById(id).isRunning, sink);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done())));
    assert.equal(await heading(), "Wavefront OBJ", "the chosen node's inspector stays");
    assert.equal(await page.$$eval("#panel button", (els) => els.filter((b) => b.textContent === "转换中，请稍候...").length), 0);

    await selectNode(page, sink);
    assert.equal(await page.$eval("#run-convert-btn", (e) => [e.textContent, e.disabled].join()), "运行转换,false");
    assert.match(await page.$eval(".card:not(.fail)", (e) => e.innerText), /^✓ 3\/3 个任务完成/);
    await context.close();
  });

  test("a batch whose first source fails opens no preview; an all-good batch saves together", async () => {
    const { page, context } = await open();
    const sink = await sinkId(page);
    await source(page, "obj", "/data/fail.obj", sink);
    await source(page, "gltf", "/data/two.gltf", sink);
    await selectNode(page, sink);
    await runAndWait(page);
    assert.equal(await page.$eval("#preview-iframe", (e) => e.getAttribute("src")), "about:blank");
    assert.equal(await page.$eval(".card.fail", (e) => e.innerText), "转换失败\n1 个任务失败");

    const kml = await clickTile(page, "output-formats", "kml");
    await source(page, "geojson", "/data/a.geojson", kml);
    await source(page, "geojson", "/data/b.json", kml);
    await selectNode(page, kml);
    await runAndWait(page);
    assert.equal(await page.$eval("#status-toast", (e) => e.textContent), "✓ 批量转换完成 2/2");
    await page.evaluate(() => window.__saves.push("/out/folder"));
    await page.click("text=保存全部到本地");
    await page.waitForFunction(() => window.__exports.length === 1);
    const picker = (await calls(page, "pick_output_path")).map((c) => c.args);
    assert.deepEqual(picker, [{ to: "kml", suggestedName: "converted", batch: true }]);
    assert.deepEqual(await page.evaluate(() => window.__exports[0]), {
      job_ids: ["job-1700000000-3", "job-1700000000-4"],
      destination: "/out/folder",
      overwrite: false,
    });
    await page.waitForFunction(() => document.querySelector("#log-content > div").textContent.endsWith("批量保存 2/2"));

    await page.evaluate(() => window.__saves.push("/out/empty"));
    await page.evaluate(() => saveDesktopBatchArtifact([{ job_id: "" }], "kml"));
    assert.equal((await logLines(page))[0], "Error: 没有可导出的任务");
    assert.equal((await calls(page, "pick_output_path")).length, 2, "the folder is asked for first");
    await context.close();
  });

  test("a source without its input blocks the run", async () => {
    const { page, context } = await open();
    const sink = await sinkId(page);
    await source(page, "gltf", "/data/one.gltf", sink);
    const obj = await clickTile(page, "input-formats", "obj");
    await connectByMouse(page, obj, sink, 1);
    await selectNode(page, sink);
    assert.equal(await page.$eval("#run-convert-btn", (e) => [e.textContent, e.disabled].join()), "⚠ 上游缺少文件,true");
    assert.deepEqual(
      await page.$$eval(".source-row", (rows) => rows.map((r) => r.querySelector(".source-state").textContent)),
      ["已就绪", "缺少文件"],
    );
    await page.evaluate(() => runConvert());
    assert.equal(await page.$eval("#status-toast", (e) => e.textContent), "一个或多个上游缺少文件");
    await context.close();
  });
});
