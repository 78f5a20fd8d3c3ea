// The page against the test host with the stand-in engine: start-up from the engine's
// manifest, the engine badge, a real pick, run, preview address and save, an export
// conflict, a batch with a failure, the bridge's routes, and the job history's cancel
// and retry. Every request stays on the page's origin.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdtemp, readdir } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { describe, test } from "node:test";
import { foreignRequests, frameAt, logLines, screenshot, waitForLog } from "./helpers/app.mjs";
import { REPO } from "./helpers/assets.mjs";
import { boxObj } from "./helpers/inputs.mjs";
import { hostPages } from "./helpers/suites.mjs";
import { startTestHost, testHostPath } from "./helpers/test-host.mjs";
import { clickTile, clientPoint, connectByMouse, links, sinkId } from "./helpers/graph.mjs";

// The scriptable fake engine of the host's tests, beside the test host's build tree.
const FAKE_ENGINE = process.env.VAXO_FAKE_ENGINE
  ? path.resolve(REPO, process.env.VAXO_FAKE_ENGINE)
  : path.resolve(path.dirname(testHostPath()), "..", "tests", "fake_engine", "vaxo_fake_engine");
const BOX = boxObj();
const pages = hostPages({
  inputs: {
    "<b>box &amp; 'q'.obj": BOX,
    "one.obj": BOX,
    "two-broken.obj": "not a model\n",
    "three.obj": BOX,
    // One vertex colour beyond glTF's 0..1, which the engine sets to 1 and tells of.
    "warm.obj": "v 0 0 0 1.5 0 0\nv 1 0 0 0 1 0\nv 0 1 0 0 0 1\nf 1 2 3\n",
  },
});
const { skip, open } = pages;

const KNOWN = [
  "glb", "gltf", "fbx", "obj", "eff", "osgb", "osg", "osgt", "s3m", "s3mb", "udbx", "udb", "udd", "filegdb", "geojson",
  "shp", "las", "laz", "csv", "geotiff", "3dtiles", "cesium-terrain", "kml", "kmz", "pdf", "docx",
];

// What the page should offer for a manifest, worked out here independently of the bridge.
function expectedCatalogue(manifestText) {
  const m = JSON.parse(manifestText);
  const canon = (v) => {
    const n = String(v ?? "").trim().toLowerCase().replace(/^\.+/, "");
    return n === "json" ? "geojson" : n === "gdb" ? "filegdb" : n;
  };
  const ins = new Set((m.formats?.inputs ?? []).map(canon));
  const outs = new Set((m.formats?.outputs ?? []).map(canon));
  const pairs = new Set();
  for (const d of m.metadata?.capability_directions ?? []) {
    const s = canon(d.source);
    const t = canon(d.target);
    const ok = ["implemented", "validated", "released"].includes(String(d.status).trim().toLowerCase());
    if (ok && KNOWN.includes(s) && KNOWN.includes(t) && ins.has(s) && outs.has(t)) pairs.add(s + ">" + t);
  }
  if (ins.has("pdf") && outs.has("docx")) pairs.add("pdf>docx");
  const reads = new Set([...pairs].map((p) => p.split(">")[0]));
  const writes = new Set([...pairs].map((p) => p.split(">")[1]));
  return { edges: pairs.size, reads, writes, formats: new Set([...reads, ...writes]).size };
}

async function pickFor(page, h, nodeId, file) {
  await h.queuePicker([file]);
  const at = await page.evaluate((id) => [...GRAPH.getNodeById(id).pos], nodeId);
  const p = await clientPoint(page, at[0] + 120, at[1] + 110);
  await page.waitForTimeout(350); // a click within 300 ms of the last one is a double-click
  await page.mouse.click(p[0], p[1]);
  await page.waitForTimeout(350);
  await page.mouse.dblclick(p[0], p[1]);
  await page.waitForFunction((id) => GRAPH.getNodeById(id).statusText === "已选择本地输入", nodeId);
}

async function runSelected(page) {
  await page.click("#run-convert-btn");
  await page.waitForFunction(() => SELECTED_NODE && !SELECTED_NODE.isRunning && document.querySelector("#run-convert-btn")?.textContent !== "转换中，请稍候...", null, {
    timeout: 120_000,
  });
}

describe("against the test host", { skip }, () => {
  test("start-up: ready line, tiles and badge from the engine's manifest", async () => {
    const manifest = await pages.host.invoke("engine_manifest");
    const expected = expectedCatalogue(manifest.output);
    const { page, context, requests, origin, errors } = await open();
    const lines = await logLines(page);
    assert.ok(lines.includes(`就绪 · ${expected.formats} 格式 · ${expected.edges} 转换路径`), lines.join("\n"));
    assert.deepEqual(await page.$eval("#desktop-engine-state", (e) => [e.textContent, e.className]), ["C++ 引擎已就绪", "ready"]);
    const reads = await page.$$eval("#input-formats .node-tile", (els) => els.map((e) => e.dataset.format));
    const writes = await page.$$eval("#output-formats .node-tile", (els) => els.map((e) => e.dataset.format));
    assert.deepEqual(new Set(reads), expected.reads);
    assert.deepEqual(new Set(writes), expected.writes);
    await screenshot(page, "page-start");
    assert.deepEqual(foreignRequests(requests, origin), []);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the host serves the eight page assets", async () => {
    const expected = {
      "/": "text/html",
      "/index.html": "text/html",
      "/desktop-adapter.js": "javascript",
      "/preview/index.html": "text/html",
      "/assets/preview-Cw2Tu1wz.js": "javascript",
      "/vendor/litegraph.min.js": "javascript",
      "/vendor/litegraph.css": "text/css",
      "/vendor/LICENSE-litegraph.txt": "text/plain",
      "/favicon.png": "image/png",
    };
    for (const [route, type] of Object.entries(expected)) {
      const res = await fetch(pages.host.origin + route);
      assert.equal(res.status, 200, route);
      assert.ok((res.headers.get("content-type") || "").includes(type), route + ": " + res.headers.get("content-type"));
      if (type === "text/html") assert.match(res.headers.get("content-security-policy") || "", /script-src 'self' 'unsafe-inline' 'unsafe-eval'/, route);
      assert.ok((await res.arrayBuffer()).byteLength > 0, route);
    }
    assert.equal((await fetch(pages.host.origin + "/vendor/other.js")).status, 404);
  });

  test("the bridge's routes answered by the host", async () => {
    const { page, context } = await open();
    const answers = await page.evaluate(async () => {
      const get = async (url, init) => {
        const r = await fetch(url, init);
        return [r.status, await r.json()];
      };
      return {
        config: await get("/api/auth/config"),
        me: await get("/api/auth/me"),
        health: await get("/api/health/cpp"),
        formats: await get("/api/formats"),
        formatsQuery: await get("/api/formats?refresh=1"),
        convertGet: await get("/api/convert"),
        convertEmpty: await get("/api/convert", { method: "POST", body: "{}" }),
        convertMissingInput: await get("/api/convert", { method: "POST", body: JSON.stringify({ file_id: "/nonexistent/x.obj", src_format: "obj", dst_format: "glb" }) }),
        gallery: await get("/api/gallery"),
        other: await get("/api/upload"),
      };
    });
    assert.equal(answers.config[0], 200);
    assert.equal(answers.config[1].mode, "authorization_code_pkce");
    assert.deepEqual(answers.me, [200, { authenticated: false, subject_id: null, username: null, display_name: null, email: null, expires_at: null, anonymous: true }]);
    assert.equal(answers.health[1].available, true);
    assert.equal(answers.formats[0], 200);
    assert.deepEqual(answers.formatsQuery, answers.formats);
    assert.deepEqual(answers.convertGet, [501, { detail: "此 Web API 未进入免费离线桌面运行链" }]);
    assert.deepEqual(answers.convertEmpty, [400, { detail: "请选择本地输入文件或目录" }]);
    assert.equal(answers.convertMissingInput[0], 500);
    assert.ok(answers.convertMissingInput[1].detail.length > 0, "the job's failure text");
    assert.deepEqual(answers.gallery, [200, []]);
    assert.equal(answers.other[0], 501);
    await context.close();
  });

  test("pick, link, run, preview address, save, and an export conflict", async () => {
    const { page, context, requests, origin } = await open();
    const sink = await sinkId(page);
    const obj = await clickTile(page, "input-formats", "obj");
    await connectByMouse(page, obj, sink);
    assert.deepEqual(await links(page), [["obj", "3dtiles", 0]]);
    const file = path.join(pages.inputs, "<b>box &amp; 'q'.obj");
    await pickFor(page, pages.host, obj, file);
    const node = await page.evaluate((id) => {
      const n = GRAPH.getNodeById(id);
      return [n.fileName, n.statusText, String(n.agentScopeId).startsWith("scope-")];
    }, obj);
    assert.deepEqual(node, ["<b>box &amp; 'q'.obj", "已选择本地输入", true]);
    await page.waitForFunction(() => SELECTED_NODE && SELECTED_NODE.format.name === "3dtiles" && document.querySelector(".source-row"));
    assert.equal(await page.$eval(".source-row .source-name", (e) => [e.textContent, e.children.length].join("|")), "1. <b>box &amp; 'q'.obj|0");

    await runSelected(page);
    const card = await page.$eval(".card:not(.fail)", (e) => e.innerText);
    assert.match(card, /^✓ 转换成功\n[\d.]+ KB · [1-9]\d* tiles · [1-9]\d* layers\n耗时 \d+s/);
    const kb = parseFloat(card.split("\n")[1]);
    assert.ok(kb > 0);
    const result = await page.evaluate(() => SELECTED_NODE.outputData);
    assert.equal(await page.$eval("#preview-iframe", (e) => e.getAttribute("src")), `./preview/index.html?job=${encodeURIComponent(result.job_id)}&format=3dtiles`);
    assert.equal(await page.$eval("#status-toast", (e) => e.textContent), "✓ 转换完成");
    // Headless Chromium cannot reach the preview scheme; the viewer takes the host's preview
    // route as its base on loopback, so the result shows in the pane for the screenshot.
    const base = `/__preview/${encodeURIComponent(result.job_id)}/`;
    await page.evaluate((url) => openPreview(url), `${result.preview_url}&assetBase=${encodeURIComponent(base)}`);
    const frame = await frameAt(page, "assetBase=");
    await frame.waitForFunction(() => window.__vaxoPreview);
    const shown = await frame.evaluate(() => window.__vaxoPreview.finished);
    assert.equal(shown.ok, true, JSON.stringify(shown));
    await page.waitForTimeout(300);
    await screenshot(page, "page-run-result");

    const out = await mkdtemp(path.join(os.tmpdir(), "vaxo-page-out-"));
    const destination = path.join(out, "tiles");
    await pages.host.queuePicker([destination]);
    await page.click("text=保存转换产物到本地");
    await page.waitForFunction(() => /已保存到本地: /.test(document.querySelector("#log-content > div").textContent), null, { timeout: 30_000 });
    // A folder was picked: the host names the copy inside it, and the log says which.
    const saved = (await logLines(page))[0].slice("已保存到本地: ".length);
    assert.ok(saved.startsWith(destination + path.sep), "the log names where it saved: " + saved);
    assert.equal(await page.$eval("#status-toast", (e) => e.textContent), "已保存到本地: " + saved);
    const written = await readdir(saved, { recursive: true });
    assert.ok(written.some((f) => path.basename(f) === "tileset.json"), "the tileset was written: " + JSON.stringify(written));

    await pages.host.queuePicker([destination]);
    await page.click("text=保存转换产物到本地");
    await page.waitForFunction(() => document.querySelector("#log-content > div").className === "err", null, { timeout: 30_000 });
    assert.match((await logLines(page))[0], /^OUTPUT_CONFLICT: /);
    assert.deepEqual(await page.$eval("#status-toast", (e) => [e.className, e.textContent]), ["show err", (await logLines(page))[0]], "the refusal is toasted too");
    assert.deepEqual(foreignRequests(requests, origin), []);
    await context.close();
  });

  // What the host answers for a path that is not there is what the page tells the user by.
  test("a typed path that is not there is refused with the page's own line", async () => {
    const { page, context } = await open();
    const obj = await clickTile(page, "input-formats", "obj");
    const missing = path.join(pages.inputs, "gone", "box.obj");
    await pages.host.queuePicker([missing]);
    await page.evaluate((id) => triggerUpload(GRAPH.getNodeById(id)), obj);
    await waitForLog(page, `(l) => l.startsWith("✗ ")`, 15_000);
    const lines = await logLines(page);
    assert.equal(lines[0], "✗ 找不到该文件，未设为输入: " + missing);
    assert.ok(!lines.some((l) => l.includes("Zephel") || l.includes("scope")), lines.join("\n"));
    assert.equal(await page.evaluate((id) => GRAPH.getNodeById(id).fileId, obj), null);
    await context.close();
  });

  // A model the engine had to mend: it says so in its report's warnings, which the log shows at
  // warning level beside the unchanged success card.
  test("the engine's warnings are logged at warning level", async () => {
    const { page, context } = await open();
    const sink = await sinkId(page);
    const obj = await clickTile(page, "input-formats", "obj");
    await connectByMouse(page, obj, sink);
    await pickFor(page, pages.host, obj, path.join(pages.inputs, "warm.obj"));
    await page.waitForFunction(() => SELECTED_NODE && SELECTED_NODE.format.name === "3dtiles" && document.querySelector(".param-bool input"));
    await runSelected(page);
    assert.match(await page.$eval(".card:not(.fail)", (e) => e.innerText), /^✓ 转换成功\n/);
    const warned = await page.$$eval("#log-content > div.warn", (lines) => lines.map((l) => l.textContent.replace(/^\[[^\]]*\] /, "")));
    assert.deepEqual(warned, ["⚠ warm.obj: 1 vertex colour value outside 0 to 1 or not a number set to the nearest value glTF allows"]);
    const lines = await logLines(page);
    assert.ok(lines.indexOf(warned[0]) < lines.findIndex((l) => l.startsWith("✓ warm.obj 完成")), "the warning follows the success line");
    const style = await page.$eval("#log-content > div.warn", (e) => [getComputedStyle(e).fontWeight, getComputedStyle(e).opacity]);
    assert.deepEqual(style, ["700", "1"]);
    await screenshot(page, "page-run-warning-1280x820");
    // At the smallest size the open pane leaves the log its header only; closed, the log shows the warning.
    await page.setViewportSize({ width: 980, height: 640 });
    await page.waitForFunction(() => innerWidth === 980);
    await page.evaluate(() => closePreview());
    await page.waitForFunction(() => {
      const line = document.querySelector("#log-content > div.warn").getBoundingClientRect();
      const body = document.getElementById("log-content").getBoundingClientRect();
      return line.height > 0 && line.top >= body.top && line.bottom <= body.bottom + 0.5;
    });
    await screenshot(page, "page-run-warning-980x640");
    await context.close();
  });

  test("a link the engine cannot make is refused", async () => {
    const { page, context } = await open();
    const sink = await sinkId(page);
    const shp = await clickTile(page, "input-formats", "shp");
    await connectByMouse(page, shp, sink);
    await waitForLog(page, '(line) => line.startsWith("✗ Shapefile → Cesium 3D Tiles")');
    assert.deepEqual(await links(page), []);
    const via = await page.evaluate(() => findVia("shp", "3dtiles"));
    const expected = "✗ Shapefile → Cesium 3D Tiles 不可直连" + (via ? "（建议中转: " + via.join(" → ") + "）" : "");
    assert.ok((await logLines(page)).includes(expected));
    assert.deepEqual(
      await page.evaluate((id) => GRAPH.getNodeById(id).inputs.map((i) => [i.name, i.link]), sink),
      [["来源 1", null]],
      "the sink's slots are as before",
    );
    await context.close();
  });

  test("a batch of three whose second fails", async () => {
    const { page, context } = await open();
    const sink = await sinkId(page);
    for (const name of ["one.obj", "two-broken.obj", "three.obj"]) {
      const id = await clickTile(page, "input-formats", "obj");
      await connectByMouse(page, id, sink, 0);
      await pickFor(page, pages.host, id, path.join(pages.inputs, name));
    }
    await page.evaluate(() => CANVAS.processNodeSelected(DEFAULT_OUTPUT_NODE));
    await runSelected(page);
    const batch = (await page.$eval(".card:not(.fail)", (e) => e.innerText)).split("\n").filter((l) => /^[!✓✗] /.test(l));
    assert.equal(batch[0], "! 2/3 个任务完成");
    assert.equal(batch[1], "✓ 1. one.obj：完成");
    assert.match(batch[2], /^✗ 2\. two-broken\.obj：.+/);
    assert.equal(batch[3], "✓ 3. three.obj：完成");
    assert.equal(await page.$eval(".card.fail", (e) => e.innerText), "转换失败\n1 个任务失败");
    assert.equal(await page.$eval("#status-toast", (e) => e.textContent), "批量完成 2/3");
    assert.equal(await page.$$eval("button", (els) => els.some((b) => b.textContent === "保存全部到本地")), false);
    await context.close();
  });

  test("history: retry a failed job and save a ready one through the host", async () => {
    const { page, context } = await open();
    await page.click("button[onclick='openGallery()']");
    await page.waitForSelector("#gallery-grid .gcard");
    const failed = await page.$eval("button[data-desktop-action='retry']", (b) => b.dataset.jobId);
    await page.click(`button[data-desktop-action='retry'][data-job-id='${failed}']`);
    await page.waitForFunction(
      (id) => {
        const b = document.querySelector(`button[data-job-id='${id}']`);
        return b && b.dataset.desktopAction !== "retry";
      },
      failed,
      { timeout: 10_000 },
    ).catch(() => {});
    const job = await pages.host.invoke("get_job", { jobId: failed });
    assert.ok(job.attempts >= 2 || ["queued", "running", "failed"].includes(job.status), JSON.stringify(job));
    assert.ok(job.attempts >= 2, "the retry reached the host");

    await page.fill("#gallery-search", "box");
    await page.waitForFunction(() => document.querySelectorAll("#gallery-grid .gcard").length === 1);
    assert.equal(await page.$eval(".gcard-title", (e) => e.textContent), "<b>box &amp; 'q'.obj");
    await pages.host.queuePicker([null]);
    await page.click("#gallery-grid button[data-desktop-action='save']");
    await page.waitForTimeout(500);
    await context.close();
  });
});

describe("against the test host with other engines", { skip }, () => {
  test("engine missing: badge and no formats", async () => {
    const missing = await startTestHost({ engine: "/nonexistent/vaxo-cli" });
    try {
      const { page, context } = await open(missing);
      assert.equal(await page.$eval("#desktop-engine-state", (e) => e.textContent), "引擎不可用");
      const cause = await page.$eval("#desktop-engine-state", (e) => e.title);
      assert.ok(cause, "the badge's tooltip gives the cause");
      await page.waitForFunction(() => document.querySelector("#log-content > div").className === "err");
      assert.deepEqual((await logLines(page)).slice(0, 2), ["引擎不可用: " + cause, "加载格式定义..."]);
      const formats = await page.evaluate(async () => (await fetch("/api/formats")).status);
      assert.equal(formats, 503);
      await context.close();
    } finally {
      await missing.stop();
    }
  });

  test("history: cancel a running job through the host", { skip: existsSync(FAKE_ENGINE) ? false : "fake engine not built: " + FAKE_ENGINE }, async () => {
    const manifest = JSON.stringify({
      formats: { inputs: ["obj"], outputs: ["glb"] },
      metadata: { capability_directions: [{ id: "obj-glb", source: "obj", target: "glb", status: "validated", via: [] }] },
    });
    const waiting = await startTestHost({
      engine: FAKE_ENGINE,
      env: { FAKE_ENGINE_MANIFEST: manifest, FAKE_ENGINE_WAIT_FILE: "/nonexistent/never", FAKE_ENGINE_PROGRESS: '{"percent":12,"message":"waiting"}' },
    });
    try {
      const job = await waiting.invoke("submit_conversion", { request: { input: path.join(pages.inputs, "one.obj"), to: "glb", format: "obj", params: {} } });
      const { page, context } = await open(waiting);
      await page.click("button[onclick='openGallery()']");
      await page.waitForSelector(`button[data-desktop-action='cancel'][data-job-id='${job.job_id}']`);
      await page.click(`button[data-desktop-action='cancel'][data-job-id='${job.job_id}']`);
      await page.waitForFunction((id) => !document.querySelector(`button[data-desktop-action='cancel'][data-job-id='${id}']`) || document.querySelector(".gcard-status").textContent.startsWith("cancel"), job.job_id, { timeout: 15_000 });
      let status = (await waiting.invoke("get_job", { jobId: job.job_id })).status;
      for (let i = 0; i < 50 && status !== "cancelled"; i += 1) {
        await new Promise((r) => setTimeout(r, 200));
        status = (await waiting.invoke("get_job", { jobId: job.job_id })).status;
      }
      assert.equal(status, "cancelled");
      await page.fill("#gallery-search", "");
      await page.evaluate(() => refreshGallery());
      await page.waitForSelector(`button[data-desktop-action='retry'][data-job-id='${job.job_id}']`);
      await context.close();
    } finally {
      await waiting.stop();
    }
  });
});
