// Files dropped from the file manager, with a scripted host: on the inspector's input zone and
// on the canvas they become a node's input as a picked file does (the scope is opened for it),
// whether the drop's own data lists them or the window hands their paths over.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { calls, logLines, screenshot, waitForLog } from "./helpers/app.mjs";
import { jobCommands } from "./helpers/scripted.mjs";
import { scriptedPages } from "./helpers/suites.mjs";
import { clickTile } from "./helpers/graph.mjs";

const { skip, open } = scriptedPages(jobCommands());

const GLB_PATH = "/data/in/模型 a#1.glb";
const GLB_URL = "file:///data/in/%E6%A8%A1%E5%9E%8B%20a%231.glb";

// Drops on a target with the given data: "own" lists the files in the drop's data, as a browser
// does; "window" keeps the list to itself and hands the paths over as the desktop window does,
// before or after the page's drop event.
const DELIVERIES = {
  own: { data: { "text/uri-list": "# from the file manager\r\n" + GLB_URL + "\r\n", "text/plain": GLB_URL } },
  "window before": { data: {}, files: true, window: "before" },
  "window after": { data: {}, files: true, window: "after" },
};

// Dispatches dragover and drop at the target's point; answers whether the dragover was accepted.
function dropOn(page, where, delivery, paths) {
  return page.evaluate(
    async ({ where, delivery, paths }) => {
      const target = where.selector ? document.querySelector(where.selector) : document.getElementById("graphCanvas");
      const box = (where.selector ? target : document.getElementById("graph-wrapper")).getBoundingClientRect();
      const x = where.selector ? box.left + box.width / 2 : box.left + where.x;
      const y = where.selector ? box.top + box.height / 2 : box.top + where.y;
      const data = new DataTransfer();
      for (const [type, value] of Object.entries(delivery.data)) data.setData(type, value);
      if (delivery.files) data.items.add(new File(["x"], paths[0].split("/").pop()));
      const handOver = () => window.dispatchEvent(new CustomEvent("vaxo-file-drop", { detail: { paths } }));
      const at = { bubbles: true, cancelable: true, clientX: x, clientY: y, dataTransfer: data };
      const over = new DragEvent("dragover", at);
      target.dispatchEvent(over);
      if (delivery.window === "before") handOver();
      target.dispatchEvent(new DragEvent("drop", at));
      if (delivery.window === "after") setTimeout(handOver, 100);
      return over.defaultPrevented;
    },
    { where, delivery, paths },
  );
}

function inputOf(page, id) {
  return page.evaluate((nodeId) => {
    const n = GRAPH.getNodeById(nodeId);
    return { format: n.format.name, fileId: n.fileId, fileName: n.fileName, serverPath: n.params.__server_path, status: n.statusText, scope: n.agentScopeId };
  }, id);
}

const picked = (format, path) => ({
  format,
  fileId: path,
  fileName: path.split("/").pop(),
  serverPath: path,
  status: "已选择本地输入",
  scope: "scope-" + path.length,
});

describe("dropped files", { skip }, () => {
  for (const [how, delivery] of Object.entries(DELIVERIES)) {
    test(`on the input zone (${how}): the node's input, as if picked`, async () => {
      const { page, context } = await open();
      const glb = await clickTile(page, "input-formats", "glb");
      await page.evaluate((id) => CANVAS.processNodeSelected(GRAPH.getNodeById(id)), glb);
      assert.equal(await page.$eval(".drop-zone .zone-name", (e) => e.textContent), "点击或拖入文件");
      assert.equal(await dropOn(page, { selector: ".drop-zone" }, delivery, [GLB_PATH]), true, "the zone accepts a drag of files");
      await page.waitForFunction((id) => GRAPH.getNodeById(id).fileId !== null, glb);
      assert.deepEqual(await inputOf(page, glb), picked("glb", GLB_PATH));
      assert.deepEqual((await calls(page, "agent_scope_open")).map((c) => c.args), [{ path: GLB_PATH }]);
      assert.deepEqual((await calls(page, "pick_input_path")).length, 0, "no dialog was opened");
      assert.equal(await page.$eval(".drop-zone .zone-name", (e) => e.textContent), "▣ 模型 a#1.glb");
      assert.ok((await logLines(page)).includes("已选择: 模型 a#1.glb"));
      if (how === "own") await screenshot(page, "file-drop-zone");
      await context.close();
    });
  }

  // As the desktop window delivers a drag from the file manager: it enters over a child of the zone,
  // its types are not known yet on the first moves, and its paths come from the window on the drop.
  test("on the input zone entered over a child, before the drag's types are known: it lands; a refused drop says why", async () => {
    const { page, context } = await open();
    const glb = await clickTile(page, "input-formats", "glb");
    await page.evaluate((id) => CANVAS.processNodeSelected(GRAPH.getNodeById(id)), glb);
    const taken = await page.evaluate(async (paths) => {
      const child = document.querySelector(".drop-zone .zone-sub");
      const box = child.getBoundingClientRect();
      const at = { bubbles: true, cancelable: true, clientX: box.left + 4, clientY: box.top + 4, dataTransfer: new DataTransfer() };
      const taken = {};
      for (const type of ["dragenter", "dragover"]) {
        const event = new DragEvent(type, at);
        child.dispatchEvent(event);
        taken[type] = event.defaultPrevented;
      }
      taken.highlighted = document.querySelector(".drop-zone").classList.contains("drag-over");
      window.dispatchEvent(new CustomEvent("vaxo-file-drop", { detail: { paths } }));
      child.dispatchEvent(new DragEvent("drop", at));
      return taken;
    }, [GLB_PATH]);
    assert.deepEqual(taken, { dragenter: true, dragover: true, highlighted: true });
    await page.waitForFunction((id) => GRAPH.getNodeById(id).fileId !== null, glb);
    assert.deepEqual(await inputOf(page, glb), picked("glb", GLB_PATH));

    // A web link dropped on the zone is refused, and the log says why.
    await page.evaluate((id) => CANVAS.processNodeSelected(GRAPH.getNodeById(id)), glb);
    await dropOn(page, { selector: ".drop-zone .zone-name" }, { data: { "text/uri-list": "https://example.com/x.glb" } }, []);
    await page.waitForFunction(() => document.querySelector("#log-content > div").className === "err");
    assert.equal((await logLines(page))[0], "✗ 拖入的内容不是本机文件，未设为输入");
    assert.equal(await page.evaluate((id) => GRAPH.getNodeById(id).fileId, glb), GLB_PATH, "the input stays");
    await context.close();
  });

  test("on the canvas: the reader under the pointer, else a new node for the file's format, else a refusal", async () => {
    const { page, context } = await open();
    const gltf = await clickTile(page, "input-formats", "gltf");
    const at = await page.evaluate((id) => {
      const n = GRAPH.getNodeById(id);
      const ds = CANVAS.ds;
      return [(n.pos[0] + 120 + ds.offset[0]) * ds.scale, (n.pos[1] + 100 + ds.offset[1]) * ds.scale];
    }, gltf);
    const before = await page.evaluate(() => GRAPH._nodes.length);
    await dropOn(page, { x: at[0], y: at[1] }, { data: { "text/uri-list": "file:///data/scene.gltf" } }, []);
    await page.waitForFunction((id) => GRAPH.getNodeById(id).fileId !== null, gltf);
    assert.deepEqual(await inputOf(page, gltf), picked("gltf", "/data/scene.gltf"));
    assert.equal(await page.evaluate(() => GRAPH._nodes.length), before, "no node was added");

    // On empty canvas: a node of the format that reads the extension, where the file was let go.
    await dropOn(page, { x: 300, y: 420 }, { data: { "text/uri-list": "file://localhost/data/box.OBJ", "text/plain": "file://localhost/data/box.OBJ" } }, []);
    await page.waitForFunction((n) => GRAPH._nodes.length === n + 1 && GRAPH._nodes.at(-1).fileId, before);
    const added = await page.evaluate(() => {
      const n = GRAPH._nodes.at(-1);
      return { id: n.id, pos: [...n.pos].map(Math.round) };
    });
    assert.deepEqual(await inputOf(page, added.id), picked("obj", "/data/box.OBJ"));
    assert.deepEqual(added.pos, [300 - 110, 420 - 30]);
    assert.ok(!(await logLines(page)).some((line) => line.startsWith("✗ 无法创建节点")));

    await dropOn(page, { x: 300, y: 200 }, { data: { "text/uri-list": "file:///data/notes.xyz" } }, []);
    await page.waitForFunction(() => document.querySelector("#log-content > div").className === "err");
    assert.equal((await logLines(page))[0], "✗ 无法识别的输入格式: notes.xyz");
    assert.equal(await page.evaluate(() => GRAPH._nodes.length), before + 1);

    // A web link is no file: nothing happens, and the page does not wait for one.
    const scopes = (await calls(page, "agent_scope_open")).length;
    await dropOn(page, { x: 300, y: 200 }, { data: { "text/uri-list": "https://example.com/x.glb" } }, []);
    await page.waitForTimeout(100);
    assert.equal(await page.evaluate(() => GRAPH._nodes.length), before + 1);
    assert.equal((await calls(page, "agent_scope_open")).length, scopes);
    await context.close();
  });
});

// The host fails to inspect a path that is not there; a scope it refuses for another reason concerns
// only an agent.
const scopes = `{
  agent_scope_open: ({ path }) => {
    if (path.includes("missing")) return Promise.reject("inspect scope path: No such file or directory");
    if (path.includes("linked")) return Promise.reject("scope path must not be a symbolic link");
    return { scope_id: "scope-" + path.length, expires_at: 1900000000 };
  },
}`;

for (const viewport of [{ width: 1280, height: 820 }, { width: 980, height: 640 }]) {
  describe(`inputs refused where they are given (${viewport.width}×${viewport.height})`, { skip }, () => {
    // A file of another kind than the node's format, dropped on its zone or on it on the canvas, or
    // typed in the dialog; and a typed path that is not there: each is refused at once with a line
    // of the page's own, and the node keeps no input.
    test("a file of another kind or one that is not there is refused; the agent's scope is not the user's concern", async () => {
      const { page, context } = await open(scopes, { viewport });
      const obj = await clickTile(page, "input-formats", "obj");
      const input = () => page.evaluate((id) => GRAPH.getNodeById(id).fileId, obj);
      const refusedWith = async (line) => {
        await waitForLog(page, `(l) => l === ${JSON.stringify(line)}`, 10_000);
        assert.equal((await logLines(page))[0], line);
        assert.equal(await page.$eval("#status-toast", (e) => e.textContent), line);
        assert.equal(await input(), null, "the node took no input");
      };
      const wrongKind = "✗ 不是 Wavefront OBJ 文件（.obj），未设为输入: photo.tif";

      await page.evaluate((id) => CANVAS.processNodeSelected(GRAPH.getNodeById(id)), obj);
      await dropOn(page, { selector: ".drop-zone" }, { data: { "text/uri-list": "file:///data/photo.tif" } }, []);
      await refusedWith(wrongKind);
      await screenshot(page, `file-drop-refused-${viewport.width}x${viewport.height}`);
      await page.evaluate(() => document.getElementById("log-content").replaceChildren());

      const at = await page.evaluate((id) => {
        const n = GRAPH.getNodeById(id);
        const ds = CANVAS.ds;
        return [(n.pos[0] + 120 + ds.offset[0]) * ds.scale, (n.pos[1] + 100 + ds.offset[1]) * ds.scale];
      }, obj);
      await dropOn(page, { x: at[0], y: at[1] }, { data: { "text/uri-list": "file:///data/photo.tif" } }, []);
      await refusedWith(wrongKind);
      await page.evaluate(() => document.getElementById("log-content").replaceChildren());

      for (const [typed, line] of [
        ["/data/scan.TIFF", "✗ 不是 Wavefront OBJ 文件（.obj），未设为输入: scan.TIFF"],
        ["/data/missing/box.obj", "✗ 找不到该文件，未设为输入: /data/missing/box.obj"],
      ]) {
        await page.evaluate(([id, path]) => {
          window.__picks.push(path);
          return triggerUpload(GRAPH.getNodeById(id));
        }, [obj, typed]);
        await refusedWith(line);
      }
      assert.deepEqual((await calls(page, "agent_scope_open")).map((c) => c.args.path), ["/data/missing/box.obj"], "only a path of the right kind is asked after");

      // A path the agent's scope refuses for its own reasons is still the user's input, said nothing of.
      await page.evaluate((id) => {
        window.__picks.push("/data/linked.OBJ");
        return triggerUpload(GRAPH.getNodeById(id));
      }, obj);
      await page.waitForFunction((id) => GRAPH.getNodeById(id).fileId === "/data/linked.OBJ", obj);
      const lines = await logLines(page);
      assert.equal(lines[0], "已选择: linked.OBJ");
      assert.ok(!lines.some((l) => l.includes("Zephel") || l.includes("scope")), "an agent's text without an agent: " + lines);
      await context.close();
    });
  });
}
