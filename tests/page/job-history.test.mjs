// The job history dialog with a scripted job list: cards and their buttons per status,
// search with its debounce, actions, failures, and values shown as text.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { calls, logLines, screenshot } from "./helpers/app.mjs";
import { scriptedPages } from "./helpers/suites.mjs";

const pages = scriptedPages();
const skip = pages.skip;

const job = (id, status, extra = {}) => ({
  job_id: id, input: "/data/" + id + ".glb", to: "3dtiles", format: "glb", overwrite: true, status, progress: 0,
  message: "", attempts: 1, stdout: "", stderr: "", created_at: 1700000000, started_at: 0, finished_at: 0, ...extra,
});

const JOBS = [
  job("job-1", "ready", { progress: 100, message: "done" }),
  job("job-2", "succeeded", { progress: 100, to: "gltf" }),
  job("job-3", "ready", { to: "shp", format: "", input: "/data/roads.geojson" }),
  job("job-4", "running", { progress: 37.6, message: "converting" }),
  job("job-5", "cancelling", { progress: 140 }),
  job("job-6", "queued", { format: null }),
  job("job-7", "failed", { stderr: "bad" }),
  job("job-8", "cancelled"),
  job("job-9", "interrupted", { input: "/data/folder/" }),
  job('job-"10"', "ready", { input: "C:\\in\\<img src=x onerror=alert(1)>'q\".glb" }),
];

function history(jobs = JOBS) {
  return `(() => {
    window.__list = ${JSON.stringify(jobs)};
    return {
      list_jobs: () => (window.__listFails ? Promise.reject(window.__listFails) : JSON.parse(JSON.stringify(window.__list))),
      get_job: ({ jobId }) => window.__list.find((j) => j.job_id === jobId) ?? null,
      cancel_job: ({ jobId }) => (window.__refuse ? Promise.reject("cancel refused") : (window.__list.find((j) => j.job_id === jobId).status = "cancelling", true)),
      retry_job: ({ jobId }) => { const j = window.__list.find((x) => x.job_id === jobId); j.status = "queued"; return j; },
      pick_output_path: () => null,
    };
  })()`;
}

const open = (jobs, options) => pages.open(history(jobs), options);

async function openDialog(page) {
  await page.click("button[onclick='openGallery()']");
  await page.waitForSelector("#gallery-grid .gcard, #gallery-grid .gallery-empty:not(:has-text('加载中'))");
}

function cards(page) {
  return page.$$eval("#gallery-grid .gcard", (els) =>
    els.map((e) => ({
      head: e.querySelector(".gcard-formats").textContent,
      status: e.querySelector(".gcard-status").textContent,
      bar: e.querySelector(".gcard-progress-fill").style.width,
      title: e.querySelector(".gcard-title").textContent,
      meta: e.querySelector(".gcard-meta").textContent,
      note: Boolean(e.querySelector(".gcard-note")),
      buttons: [...e.querySelectorAll(".desktop-job-actions button")].map((b) => `${b.textContent}:${b.dataset.desktopAction}:${b.dataset.jobId}`),
    })),
  );
}

describe("job history", { skip }, () => {
  test("cards, buttons per status, values as text", async () => {
    const { page, context } = await open();
    assert.equal(await page.$eval("button[onclick='openGallery()']", (e) => e.textContent), "任务历史");
    await openDialog(page);
    assert.deepEqual((await calls(page, "list_jobs")).map((c) => c.args), [{ limit: 100 }]);
    assert.equal(await page.$eval("#gallery-header .gallery-heading", (e) => e.textContent), "任务历史");
    assert.equal(await page.$eval("#gallery-tabs", (e) => e.hidden), true);
    assert.equal(await page.$eval("#gallery-search", (e) => e.placeholder), "搜索格式、输入或输出路径");
    const all = await cards(page);
    const date = await page.evaluate(() => new Date(1700000000 * 1000).toLocaleString("zh-CN", { hour12: false }));
    assert.deepEqual(all[0], {
      head: "GLB → 3DTILES",
      status: "ready · 100%",
      bar: "100%",
      title: "job-1.glb",
      meta: "done · " + date,
      note: true,
      buttons: ["预览:preview:job-1", "保存到本地:save:job-1"],
    });
    const byId = Object.fromEntries(all.map((c, i) => [JOBS[i].job_id, c]));
    assert.deepEqual(byId["job-2"].buttons.map((b) => b.split(":")[0]), ["预览", "保存到本地"]);
    assert.equal(byId["job-2"].note, false, "a succeeded job has no note");
    assert.deepEqual(byId["job-3"].buttons.map((b) => b.split(":")[0]), ["保存到本地"], "shapefiles are not previewed");
    assert.equal(byId["job-3"].head, "AUTO → SHP");
    assert.deepEqual([byId["job-4"].status, byId["job-4"].bar, byId["job-4"].meta.split(" · ")[0]], ["running · 38%", "37.6%", "converting"]);
    assert.deepEqual([byId["job-5"].bar, byId["job-5"].buttons.map((b) => b.split(":")[0])], ["100%", ["取消"]]);
    assert.deepEqual(byId["job-6"].buttons.map((b) => b.split(":")[0]), ["取消"]);
    assert.equal(byId["job-6"].meta.split(" · ")[0], "等待任务状态");
    for (const id of ["job-7", "job-8", "job-9"]) assert.deepEqual(byId[id].buttons.map((b) => b.split(":")[0]), ["重试"], id);
    assert.equal(byId["job-9"].title, "job-9", "a folder path ending in a separator shows the job id");
    const odd = byId['job-"10"'];
    assert.equal(odd.title, "<img src=x onerror=alert(1)>'q\".glb");
    assert.deepEqual(odd.buttons, ['预览:preview:job-"10"', '保存到本地:save:job-"10"']);
    assert.equal(await page.$$eval("#gallery-grid img", (e) => e.length), 0);
    await screenshot(page, "job-history");

    // closing: the panel keeps it open, the backdrop and the close button close it, Escape does not
    await page.click("#gallery-panel", { position: { x: 10, y: 200 } });
    assert.equal(await page.isVisible("#gallery-overlay"), true);
    await page.keyboard.press("Escape");
    assert.equal(await page.isVisible("#gallery-overlay"), true);
    await page.mouse.click(5, 5);
    assert.equal(await page.isVisible("#gallery-overlay"), false);
    await openDialog(page);
    await page.click("#gallery-close");
    assert.equal(await page.isVisible("#gallery-overlay"), false);
    await context.close();
  });

  test("search: one refresh 200 ms after the last key; format, path and auto match", async () => {
    const { page, context } = await open(
      [
        job("a", "ready", { format: "glb", input: "/x/a.obj" }),
        job("b", "ready", { format: "obj", input: "/x/glb/b.obj" }),
        job("c", "ready", { format: "", input: "/x/c.shp", to: "geojson" }),
        job("d", "ready", { format: "obj", input: "/x/d.obj", to: "gltf" }),
      ],
      { clock: true },
    );
    await openDialog(page);
    // Page time stands still while the keys are typed, however slowly the machine types them.
    await page.clock.pauseAt(Date.now() + 60_000);
    const listed = async () => (await calls(page, "list_jobs")).length;
    const settled = () => page.waitForSelector("#gallery-grid .gcard, #gallery-grid .gallery-empty:not(:has-text('加载中'))");
    const before = await listed();
    await page.type("#gallery-search", "GLB");
    await page.clock.runFor(150);
    await page.type("#gallery-search", " ");
    await page.keyboard.press("Backspace");
    await page.clock.runFor(199);
    assert.equal(await listed(), before, "nothing before the pause");
    await page.clock.runFor(1);
    await settled();
    assert.equal(await listed(), before + 1);
    await page.clock.runFor(1000);
    assert.equal(await listed(), before + 1, "one refresh for all the keys");
    assert.deepEqual((await cards(page)).map((c) => c.title), ["a.obj", "b.obj"]);
    await page.fill("#gallery-search", " auto ");
    await page.clock.runFor(200);
    await page.waitForFunction(() => document.querySelectorAll("#gallery-grid .gcard").length === 1);
    assert.deepEqual((await cards(page)).map((c) => c.title), ["c.shp"]);
    await page.fill("#gallery-search", "nothing-like-this");
    await page.clock.runFor(200);
    await page.waitForFunction(() => document.getElementById("gallery-grid").textContent === "暂无本地转换任务。");
    await context.close();
  });

  test("a long message gives way to the date on the card's meta line", async () => {
    const message = "engine: " + "读取输入数据并写出瓦片内容，".repeat(12);
    const { page, context } = await open([job("job-long", "failed", { message })]);
    await openDialog(page);
    const meta = await page.$eval(".gcard-meta", (line) => {
      const box = line.getBoundingClientRect();
      const date = line.querySelector(".gcard-date");
      const r = date ? date.getBoundingClientRect() : null;
      return {
        text: line.textContent,
        dateShown: Boolean(r && r.width > 0 && r.left >= box.left && r.right <= box.right + 0.5 && date.scrollWidth <= date.clientWidth + 1),
      };
    });
    const date = await page.evaluate(() => new Date(1700000000 * 1000).toLocaleString("zh-CN", { hour12: false }));
    assert.equal(meta.text, message + " · " + date);
    assert.ok(meta.dateShown, "the date is cut off");
    await screenshot(page, "job-history-long-message");
    await context.close();
  });

  test("actions: preview, save with the input's name, cancel and retry refresh, refusals", async () => {
    const { page, context } = await open();
    await openDialog(page);
    await page.click("button[data-desktop-action='preview'][data-job-id='job-1']");
    assert.equal(await page.$eval("#preview-iframe", (e) => e.getAttribute("src")), "./preview/index.html?job=job-1&format=3dtiles");
    assert.equal(await page.isVisible("#gallery-overlay"), false, "the dialog gives way to the preview");
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running"));
    const frame = await page.$eval("#preview-iframe", (e) => {
      const r = e.getBoundingClientRect();
      return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === e;
    });
    assert.ok(frame, "the preview is what the user sees");
    await openDialog(page);

    await page.click("button[data-desktop-action='save'][data-job-id='job-1']");
    await page.waitForFunction(() => window.__VAXO_TEST__.calls.some((c) => c.command === "pick_output_path"));
    assert.deepEqual((await calls(page, "pick_output_path")).map((c) => c.args), [{ to: "3dtiles", suggestedName: "job-1", batch: false }]);

    const listed = async () => (await calls(page, "list_jobs")).length;
    let before = await listed();
    await page.click("button[data-desktop-action='cancel'][data-job-id='job-4']");
    await page.waitForFunction((n) => window.__VAXO_TEST__.calls.filter((c) => c.command === "list_jobs").length === n + 1, before);
    assert.deepEqual((await calls(page, "cancel_job")).map((c) => c.args), [{ jobId: "job-4" }]);
    assert.equal((await cards(page))[3].status, "cancelling · 38%");

    before = await listed();
    await page.click("button[data-desktop-action='retry'][data-job-id='job-7']");
    await page.waitForFunction((n) => window.__VAXO_TEST__.calls.filter((c) => c.command === "list_jobs").length === n + 1, before);
    assert.deepEqual((await calls(page, "retry_job")).map((c) => c.args), [{ jobId: "job-7" }]);

    await page.evaluate(() => {
      window.__refuse = true;
    });
    before = await listed();
    const logBefore = (await logLines(page)).length;
    await page.click("button[data-desktop-action='cancel'][data-job-id='job-6']");
    // The refused request was made; a refresh or a log line would follow its refusal at once.
    await page.waitForFunction(() => window.__VAXO_TEST__.calls.filter((c) => c.command === "cancel_job").length === 2);
    await page.waitForTimeout(300);
    assert.equal(await listed(), before, "a refused cancel does not refresh");
    assert.equal((await logLines(page)).length, logBefore, "and is not reported");
    await context.close();
  });

  // The save's outcome is raised while the dialog is open: its toast is drawn above the dialog.
  for (const viewport of [{ width: 1280, height: 820 }, { width: 980, height: 640 }]) {
    test(`a save from the dialog is seen above it, saved and refused, at ${viewport.width}×${viewport.height}`, async () => {
      const saving = `(() => ({
        pick_output_path: () => "/home/u/out/job-1.tileset",
        export_artifact: () => (window.__fullDisk
          ? Promise.reject("OUTPUT_PERMISSION_DENIED: copy to /home/u/out/job-1.tileset: No space left on device")
          : { destination: "/home/u/out/job-1.tileset" }),
      }))()`;
      const { page, context } = await pages.open(`Object.assign(${history()}, ${saving})`, { viewport });
      const seenToast = async (text) => {
        await page.waitForFunction((t) => {
          const box = document.getElementById("status-toast");
          return box.classList.contains("show") && box.textContent === t && getComputedStyle(box).opacity === "1";
        }, text);
        return page.$eval("#status-toast", (box) => {
          const r = box.getBoundingClientRect();
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return hit === box || box.contains(hit);
        });
      };
      await openDialog(page);
      await page.click("button[data-desktop-action='save'][data-job-id='job-1']");
      assert.ok(await seenToast("已保存到本地: /home/u/out/job-1.tileset"), "the saved toast is behind the dialog");
      assert.equal(await page.isVisible("#gallery-overlay"), true);
      await page.evaluate(() => {
        window.__fullDisk = true;
      });
      await page.click("button[data-desktop-action='save'][data-job-id='job-1']");
      const refusal = "OUTPUT_PERMISSION_DENIED: copy to /home/u/out/job-1.tileset: No space left on device";
      assert.ok(await seenToast(refusal), "the refusal is behind the dialog");
      await screenshot(page, `job-history-save-refused-${viewport.width}x${viewport.height}`);
      await context.close();
    });
  }

  test("a refused list shows its text in place of the cards", async () => {
    const { page, context } = await open();
    await page.evaluate(() => {
      window.__listFails = "list jobs: <b>database is locked</b>";
    });
    await page.click("button[onclick='openGallery()']");
    await page.waitForFunction(() => document.getElementById("gallery-grid").textContent.startsWith("加载失败"));
    assert.deepEqual(await page.$eval("#gallery-grid", (e) => [e.textContent, e.querySelectorAll("b, .gcard").length]), [
      "加载失败: list jobs: <b>database is locked</b>",
      0,
    ]);
    await context.close();
  });
});
