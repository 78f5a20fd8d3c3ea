// The application shell and the bridge's routes, with scripted host answers: start-up,
// header, engine badge, the page's web API, log, toast, preview pane, resizers and
// clearing the canvas.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { foreignRequests, logLines, screenshot } from "./helpers/app.mjs";
import { scriptedPages } from "./helpers/suites.mjs";

const { skip, open } = scriptedPages();

describe("start-up", { skip }, () => {
  test("layout, header, tiles and engine badge from the catalogue", async () => {
    const { page, context, requests, origin, errors } = await open();
    assert.deepEqual((await logLines(page)).slice(0, 3), ["◆ Cesium 3DTiles 终点节点已就绪（右上方）", "就绪 · 13 格式 · 11 转换路径", "加载格式定义..."]);
    const header = await page.$$eval("#header > *", (els) => els.map((e) => e.id || e.className || e.tagName));
    assert.deepEqual(header.slice(0, 3), ["zephel-connection-state", "zephel-agent-button", "brand-title"]);
    assert.equal(header.at(-1), "desktop-engine-state");
    assert.equal(await page.title(), "飞岩格式转换工具 · REDOVovaziviz");
    assert.equal(await page.$eval(".brand-title", (e) => e.textContent), "飞岩格式转换工具");
    assert.equal(await page.$eval(".brand-title img", (e) => e.getAttribute("src")), "./favicon.png");
    assert.equal(await page.$eval(".brand-sub", (e) => e.textContent), "REDOVovaziviz · C++17 离线版");
    assert.equal(await page.$eval("#zephel-connection-state", (e) => e.textContent), "泽斐智能体未连接");
    const badge = await page.$eval("#desktop-engine-state", (e) => [e.textContent, e.className]);
    assert.deepEqual(badge, ["C++ 引擎已就绪", "ready"]);
    const columns = await page.$eval("#app", (e) => getComputedStyle(e).gridTemplateColumns.split(" "));
    assert.deepEqual([columns[0], columns[1], columns[3], columns[4]], ["260px", "5px", "5px", "360px"]);

    const tiles = await page.$$eval("#input-formats .node-tile", (els) =>
      els.map((e) => [e.dataset.format, e.getAttribute("aria-label"), e.querySelector(".tile-icon").textContent, e.querySelector(".tile-ext").textContent]),
    );
    assert.deepEqual(tiles[0], ["pdf", "添加 PDF 文档 节点", "P", ".pdf"], "featured first");
    assert.deepEqual(
      tiles.map((t) => t[0]),
      ["pdf", "geojson", "glb", "gltf", "las", "osgb", "shp", "udbx", "obj"],
      "then by display name in zh-CN order",
    );
    const outputs = await page.$$eval("#output-formats .node-tile", (els) => els.map((e) => e.dataset.format));
    assert.ok(outputs.includes("3dtiles") && outputs.includes("gltf") && !outputs.includes("obj"));
    assert.match(await page.$eval("#sidebar-help", (e) => e.innerText), /使用方法\s+1\. 拖动或单击左侧格式块添加节点[\s\S]*5\. 在输出节点运行转换/);
    await screenshot(page, "page-start-scripted");
    assert.deepEqual(foreignRequests(requests, origin), []);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("the font families the shell reports missing are left out of the page's and the canvas's type", async () => {
    const stacks = (page) =>
      page.evaluate(() => {
        const style = getComputedStyle(document.documentElement);
        const read = (name) => style.getPropertyValue(name).trim();
        return {
          body: read("--font-body"),
          display: read("--font-display"),
          sans: read("--font-sans"),
          mono: read("--font-mono"),
          bodyText: getComputedStyle(document.body).fontFamily,
          canvasTitle: CANVAS.title_text_font,
        };
      });
    const plain = await open();
    const written = await stacks(plain.page);
    assert.match(written.body, /^"Inter", "Noto Serif CJK SC"/, "without a report the stacks are as written");
    assert.match(written.canvasTitle, /^600 13px "Inter", "Noto Sans CJK SC"/);
    await plain.context.close();

    const missing = `window.__VAXO_SHELL__ = Object.freeze({ core: window.__VAXO_SHELL__.core, fonts: { absent: ["Inter", "JetBrains Mono", "Menlo"] } });`;
    const { page, context, errors } = await open(null, { before: missing });
    const pruned = await stacks(page);
    assert.equal(pruned.body, '"Noto Serif CJK SC", "Noto Serif SC", "PingFang SC", system-ui, sans-serif');
    assert.equal(pruned.display, written.display, "a stack without a missing family stays");
    assert.equal(pruned.sans, '"Noto Sans CJK SC", "PingFang SC", -apple-system, sans-serif');
    assert.equal(pruned.mono, '"DejaVu Sans Mono", "Noto Sans CJK SC", monospace');
    assert.doesNotMatch(pruned.bodyText, /Inter/);
    const root = await page.evaluate(() => [getComputedStyle(document.documentElement).font, getComputedStyle(document.body).font]);
    assert.equal(root[0], root[1], "the root has the body's type, not the default face");
    assert.equal(pruned.canvasTitle, "600 13px " + pruned.sans);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("engine unavailable: badge and log say why, no formats, routes", async () => {
    const unavailable = `{ engine_manifest: () => ({ available: false, output: "spawn vaxo-cli: No such file or directory" }) }`;
    const { page, context } = await open(unavailable);
    assert.deepEqual(await page.$eval("#desktop-engine-state", (e) => [e.textContent, e.className, e.title]), [
      "引擎不可用",
      "",
      "spawn vaxo-cli: No such file or directory",
    ]);
    await page.waitForFunction(() => document.querySelector("#log-content > div").className === "err");
    assert.deepEqual((await logLines(page)).slice(0, 2), ["引擎不可用: spawn vaxo-cli: No such file or directory", "加载格式定义..."]);
    assert.equal(await page.$$eval(".node-tile", (els) => els.length), 0);
    assert.equal(await page.evaluate(() => window.CANVAS ?? null), null, "the graph editor is not built");
    const answers = await page.evaluate(async () => {
      const formats = await fetch("/api/formats");
      const health = await fetch("/api/health/cpp");
      return [formats.status, await formats.json(), health.status, await health.json()];
    });
    assert.deepEqual(answers, [
      503,
      { detail: "Error: spawn vaxo-cli: No such file or directory" },
      200,
      { available: false, output: "spawn vaxo-cli: No such file or directory" },
    ]);
    await context.close();

    const refused = await open(`{ engine_manifest: () => Promise.reject("engine task failed") }`);
    assert.deepEqual(await refused.page.$eval("#desktop-engine-state", (e) => [e.textContent, e.title]), ["引擎不可用", "engine task failed"]);
    await refused.page.waitForFunction(() => document.querySelector("#log-content > div").className === "err");
    assert.equal((await logLines(refused.page))[0], "引擎不可用: engine task failed");
    await refused.context.close();

    const silent = await open(`{ engine_manifest: () => ({ available: false, output: "" }) }`);
    assert.equal(await silent.page.$eval("#desktop-engine-state", (e) => e.title), "C++ 引擎不可用");
    await silent.page.waitForFunction(() => document.querySelector("#log-content > div").className === "err");
    assert.equal((await logLines(silent.page))[0], "引擎不可用: C++ 引擎不可用");
    await silent.context.close();
  });

  test("in a plain browser: diagnostic catalogue, no agent controls, preview message", async () => {
    const { page, context } = await open(null, { noShell: true, scripted: null });
    assert.equal(await page.$eval("#desktop-engine-state", (e) => e.textContent), "浏览器预览");
    assert.equal(await page.$("#zephel-agent-button"), null);
    assert.equal(await page.$("#zephel-connection-state"), null);
    assert.match((await logLines(page)).find((l) => l.startsWith("就绪")), /^就绪 · \d+ 格式 · 36 转换路径$/);
    assert.equal(await page.evaluate(() => typeof window.VAXODesktop), "undefined");
    const answers = await page.evaluate(async () => {
      const get = async (url, init) => {
        const r = await fetch(url, init);
        return [r.status, await r.json()];
      };
      return [
        await get("/api/auth/config"),
        await get("/api/auth/me"),
        await get("/api/convert", { method: "POST", body: JSON.stringify({ file_id: "/a.glb", src_format: "glb", dst_format: "gltf" }) }),
      ];
    });
    assert.equal(answers[0][0], 503);
    assert.equal(answers[0][1].enabled, false);
    assert.equal(answers[1][0], 200);
    assert.equal(answers[1][1].anonymous, true);
    assert.equal(answers[2][0], 500);
    assert.match(answers[2][1].detail, /^Error: .*浏览器预览/);
    await context.close();
  });
});

describe("page routes", { skip }, () => {
  test("every route of the bridge answers as a server would", async () => {
    const signedIn = `{
      auth_status: () => ({ authenticated: true, subject_id: "u-1", username: "li", display_name: "李雷", email: null, expires_at: 99 }),
      auth_config: () => ({ enabled: true, broker_url: "https://auth.example" }),
    }`;
    const { page, context } = await open(signedIn);
    const answers = await page.evaluate(async () => {
      const get = async (url, init) => {
        const r = await fetch(url, init);
        return [r.status, r.headers.get("content-type"), await r.json()];
      };
      return {
        config: await get("/api/auth/config"),
        me: await get("/api/auth/me"),
        formats: await get("/api/formats"),
        formatsQuery: await get("/api/formats?x=1&y=2"),
        health: await get("/api/health/cpp"),
        convertGet: await get("/api/convert"),
        convertPut: await get("/api/convert", { method: "put" }),
        convertBadBody: await get("/api/convert", { method: "POST", body: "{not json" }),
        convertNoInput: await get("/api/convert", { method: "post", body: "" }),
        materials: await get("/api/materials"),
        demos: await get("/api/demos"),
        gallery: await get("/api/gallery?tab=mine"),
        other: await get("/api/publish"),
        request: await get(new Request(location.origin + "/api/demos")),
      };
    });
    assert.deepEqual(answers.config, [200, "application/json", { enabled: true, broker_url: "https://auth.example" }]);
    assert.deepEqual(answers.me[2], {
      authenticated: true, subject_id: "u-1", username: "li", display_name: "李雷", email: null, expires_at: 99, anonymous: false,
    });
    assert.equal(answers.formats[0], 200);
    assert.deepEqual(answers.formatsQuery, answers.formats);
    assert.equal(answers.health[2].available, true);
    const notInDesktop = [501, "application/json", { detail: "此 Web API 未进入免费离线桌面运行链" }];
    assert.deepEqual(answers.convertGet, notInDesktop);
    assert.deepEqual(answers.convertPut, notInDesktop);
    assert.deepEqual(answers.other, notInDesktop);
    assert.equal(answers.convertBadBody[0], 500);
    assert.match(answers.convertBadBody[2].detail, /^SyntaxError: /);
    assert.deepEqual(answers.convertNoInput, [400, "application/json", { detail: "请选择本地输入文件或目录" }]);
    for (const key of ["materials", "demos", "gallery", "request"]) assert.deepEqual(answers[key], [200, "application/json", []], key);

    const passed = await page.evaluate(async () => {
      const own = await fetch("/favicon.png");
      const foreign = await fetch("http://127.0.0.1:9/api/formats").then(() => "answered", (e) => e.name);
      return [own.status, own.headers.get("content-type"), foreign];
    });
    assert.deepEqual(passed, [200, "image/png", "TypeError"], "outside /api/ and other origins reach the network");
    await context.close();
  });

  test("failing account commands", async () => {
    const failing = `{ auth_status: () => Promise.reject("status broke"), auth_config: () => Promise.reject("config broke") }`;
    const { page, context } = await open(failing);
    const answers = await page.evaluate(async () => {
      const a = await fetch("/api/auth/config");
      const b = await fetch("/api/auth/me");
      return [a.status, await a.json(), b.status, await b.json()];
    });
    assert.deepEqual(answers, [503, { enabled: false, detail: "config broke" }, 200, { anonymous: true, detail: "status broke" }]);
    assert.equal(await page.isVisible("#login-btn"), true);
    await context.close();
  });

  test("window opening: the output scheme opens nothing, the viewer opens", async () => {
    const { page, context } = await open();
    assert.equal(await page.evaluate(() => window.open("vaxo-output://job-1/x.glb")), null);
    const [popup] = await Promise.all([
      context.waitForEvent("page"),
      page.evaluate(() => {
        window.open("./preview/index.html?job=j&format=glb", "_blank");
      }),
    ]);
    await popup.waitForURL(/\/preview\/index\.html\?job=j&format=glb$/);
    await context.close();
  });
});

describe("log, toast, preview pane, resizers, clearing", { skip }, () => {
  test("the log keeps 30 lines, newest first, as text", async () => {
    const { page, context } = await open();
    await page.evaluate(() => {
      for (let i = 1; i <= 31; i += 1) log(i % 2 ? "info" : "err", "line " + i + " <b>x</b>");
    });
    const lines = await page.$$eval("#log-content > div", (els) => els.map((e) => [e.className, e.textContent, e.children.length]));
    assert.equal(lines.length, 30);
    assert.match(lines[0][1], /^\[[^\]]+\] line 31 <b>x<\/b>$/);
    assert.deepEqual([lines[0][0], lines[0][2]], ["info", 0]);
    assert.match(lines[29][1], /line 2 </);
    await page.click("#log .log-header");
    // The log narrows by a transition: its width is read once the transition has ended.
    await page.waitForFunction(() => {
      const log = document.getElementById("log");
      return log.classList.contains("collapsed") && log.getAnimations().every((a) => a.playState !== "running");
    });
    assert.equal(await page.$eval("#log", (e) => [e.className, e.getBoundingClientRect().width].join()), "collapsed,120");
    await context.close();
  });

  test("a second toast replaces the first and stays 3 s from its own call", async () => {
    const { page, context } = await open(null, { clock: true });
    await page.clock.pauseAt(Date.now() + 60_000);
    await page.evaluate(() => toast("info", "first"));
    await page.clock.runFor(2000);
    await page.evaluate(() => toast("err", "second"));
    await page.clock.runFor(2500);
    assert.deepEqual(await page.$eval("#status-toast", (e) => [e.textContent, e.className]), ["second", "show err"]);
    await page.clock.runFor(600);
    assert.deepEqual(await page.$eval("#status-toast", (e) => [e.textContent, e.className]), ["second", "err"]);
    await context.close();
  });

  test("preview pane: open, maximise, reopen, close, pop out", async () => {
    const { page, context } = await open();
    const state = () =>
      page.evaluate(() => {
        const pane = document.getElementById("preview-pane");
        const column = document.getElementById("canvas").getBoundingClientRect().height;
        return {
          share: Math.round((pane.getBoundingClientRect().height / column) * 100),
          src: document.getElementById("preview-iframe").getAttribute("src"),
          resizer: getComputedStyle(document.getElementById("preview-resizer")).display,
          button: document.getElementById("preview-maximize-btn").textContent,
        };
      });
    // The pane's height is animated: wait for the transition to end rather than a fixed time, so a
    // busy machine does not catch it halfway.
    const settled = async () => {
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running"));
    };
    const barLaidOut = () => page.$eval("#preview-pane .preview-bar", (e) => getComputedStyle(e).display !== "none");
    assert.equal(await barLaidOut(), false, "closed, the pane's contents are out of the layout");
    await page.evaluate(() => popoutPreview());
    assert.equal(await page.$eval("#status-toast", (e) => e.textContent), "暂无可弹出的预览 URL");

    await page.evaluate(() => openPreview("./preview/index.html?job=a&format=glb"));
    await settled();
    assert.equal(await barLaidOut(), true);
    assert.deepEqual(await state(), { share: 45, src: "./preview/index.html?job=a&format=glb", resizer: "block", button: "⛶ 最大化" });
    await page.click("#preview-maximize-btn");
    await settled();
    assert.deepEqual([(await state()).share, (await state()).button], [85, "❐ 还原窗口"]);
    await page.evaluate(() => openPreview("./preview/index.html?job=b&format=glb"));
    await settled();
    assert.equal((await state()).share, 85, "opening while maximised keeps the height");
    await page.click("#preview-maximize-btn");
    await settled();
    assert.equal((await state()).share, 45);
    const [popup] = await Promise.all([context.waitForEvent("page"), page.click("text=↗ 弹出")]);
    await popup.waitForURL(/preview\/index\.html\?job=b&format=glb$/);
    await popup.close();
    await page.bringToFront();
    await page.click("text=✕ 关闭");
    await settled();
    assert.deepEqual(await state(), { share: 0, src: "about:blank", resizer: "none", button: "⛶ 最大化" });
    // shut, its contents leave the layout on a 350 ms page timer
    await page.evaluate(() => new Promise((done) => setTimeout(done, 400)));
    assert.equal(await barLaidOut(), false);
    await page.evaluate(() => openPreview("./preview/index.html?job=c&format=glb"));
    await settled();
    assert.equal((await state()).share, 45, "closing and reopening starts again at 45 %");
    // the graph canvas follows its area after the pane changed: it refits on a 350 ms page timer,
    // so a later page timer runs after it however busy the machine is
    await page.evaluate(() => new Promise((done) => setTimeout(done, 400)));
    const fit = await page.evaluate(() => {
      const area = document.getElementById("graph-wrapper").getBoundingClientRect();
      const c = document.getElementById("graphCanvas");
      return [Math.round(area.height), parseInt(c.style.height, 10), c.height];
    });
    assert.equal(fit[0], fit[1]);
    assert.equal(fit[2], fit[1]);
    await context.close();
  });

  // With the preview pane open the graph area is short; the log, full of lines, still leaves every
  // node on the canvas to be reached, at the default window size and at the smallest one.
  for (const viewport of [{ width: 1280, height: 820 }, { width: 980, height: 640 }]) {
    test(`the log covers no node while the preview is open, at ${viewport.width}×${viewport.height}`, async () => {
      const { page, context } = await open(null, { viewport });
      await page.click("#input-formats .node-tile[data-format='obj']");
      await page.evaluate(() => {
        for (let i = 0; i < 30; i++) log("info", "一行日志 " + i);
        openPreview("./preview/index.html?job=a&format=glb");
      });
      await page.evaluate(() => new Promise((done) => setTimeout(done, 400)));
      await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running"));
      const covered = await page.evaluate(() => {
        const area = document.getElementById("graph-wrapper").getBoundingClientRect();
        const canvas = document.getElementById("graphCanvas");
        const ds = CANVAS.ds;
        const at = (x, y) => [area.left + (x + ds.offset[0]) * ds.scale, area.top + (y + ds.offset[1]) * ds.scale];
        const out = [];
        for (const node of GRAPH._nodes) {
          const [x, y] = node.pos;
          const [w, h] = node.size;
          const points = { "top left": [x + 2, y + 2], "top right": [x + w - 2, y + 2], "bottom left": [x + 2, y + h - 2], "bottom right": [x + w - 2, y + h - 2], middle: [x + w / 2, y + h / 2] };
          for (const [name, [gx, gy]] of Object.entries(points)) {
            const [px, py] = at(gx, gy);
            if (px < area.left || px > area.right || py < area.top || py > area.bottom) continue;
            if (document.elementFromPoint(px, py) !== canvas) out.push(node.title + " " + name);
          }
        }
        return { out, nodes: GRAPH._nodes.length, lines: document.querySelectorAll("#log-content > div").length };
      });
      assert.equal(covered.nodes, 2);
      assert.deepEqual(covered.out, [], "covered by the log");
      assert.equal(await page.isVisible("#log-content > div >> nth=0"), true, "the newest line is still shown");
      await screenshot(page, `shell-log-beside-preview-${viewport.width}x${viewport.height}`);
      await context.close();
    });
  }

  test("column resizers take widths strictly inside their bounds", async () => {
    const { page, context } = await open();
    const columns = () => page.$eval("#app", (e) => getComputedStyle(e).gridTemplateColumns.split(" ").map((v) => parseFloat(v)));
    async function dragLeft(x) {
      const bar = await page.$eval("#resizer-v-left", (e) => {
        const r = e.getBoundingClientRect();
        return [r.left + r.width / 2, r.top + 100];
      });
      await page.mouse.move(bar[0], bar[1]);
      await page.mouse.down();
      await page.mouse.move(x, bar[1]);
      await page.mouse.up();
    }
    await dragLeft(180);
    assert.equal((await columns())[0], 260);
    await dragLeft(450);
    assert.equal((await columns())[0], 260);
    await dragLeft(181);
    assert.equal((await columns())[0], 181);

    const right = await page.$eval("#resizer-v-right", (e) => {
      const r = e.getBoundingClientRect();
      return [r.left + r.width / 2, r.top + 100];
    });
    await page.mouse.move(right[0], right[1]);
    await page.mouse.down();
    await page.mouse.move(1280 - 300, right[1], { steps: 4 });
    await page.mouse.up();
    assert.equal((await columns())[4], 300);
    const fit = await page.evaluate(() => {
      const area = document.getElementById("graph-wrapper").getBoundingClientRect();
      return [Math.round(area.width), parseInt(document.getElementById("graphCanvas").style.width, 10)];
    });
    assert.equal(fit[0], fit[1], "the canvas is refitted after the drag");
    await context.close();
  });

  test("clearing the canvas asks first and keeps a new default sink", async () => {
    const { page, context } = await open();
    await page.click('#input-formats .node-tile[data-format="glb"]');
    await page.evaluate(() => openPreview("./preview/index.html?job=a&format=glb"));
    const count = () => page.evaluate(() => GRAPH._nodes.length);
    assert.equal(await count(), 2);

    await page.evaluate(() => {
      window.__VAXO_TEST__.confirmAnswer = false;
    });
    await page.click("text=清空画布");
    await page.waitForFunction(() => window.__VAXO_TEST__.confirmed.length === 1);
    assert.equal(await count(), 2, "declining leaves everything");
    assert.notEqual(await page.$eval("#preview-iframe", (e) => e.getAttribute("src")), "about:blank");

    await page.evaluate(() => {
      window.__VAXO_TEST__.confirmAnswer = true;
    });
    const sinkBefore = await page.evaluate(() => DEFAULT_OUTPUT_NODE.id);
    await page.click("text=清空画布");
    await page.waitForFunction(() => GRAPH._nodes.length === 1 && document.getElementById("panel").textContent.includes("←"));
    const after = await page.evaluate(() => [GRAPH._nodes[0] === DEFAULT_OUTPUT_NODE, DEFAULT_OUTPUT_NODE.title, document.getElementById("panel").textContent]);
    assert.deepEqual(after, [true, "★  Cesium 3DTiles  ·  终点", "← 从左侧拖入格式节点"]);
    assert.notEqual(await page.evaluate(() => DEFAULT_OUTPUT_NODE.id), undefined);
    assert.equal(await page.$eval("#preview-iframe", (e) => e.getAttribute("src")), "about:blank");
    assert.deepEqual(await page.evaluate(() => window.__VAXO_TEST__.confirmed), ["清空所有节点？终点节点会保留", "清空所有节点？终点节点会保留"]);
    void sinkBefore;
    await context.close();
  });
});
