// The bridge's pure logic, run in node: the format catalogue, path stems, the viewer
// address, the conversion run's polling and answers, and the menu labels.
import assert from "node:assert/strict";
import { afterEach, beforeEach, describe, test } from "node:test";
import { catalogueFromManifest, catalogueFromManifestAnswer, browserCatalogue } from "../../ui/src/bridge/catalogue.js";
import { stemOf } from "../../ui/src/bridge/paths.js";
import { viewerAddress } from "../../ui/src/bridge/viewer-address.js";
import { withoutFamilies } from "../../ui/src/bridge/type-stacks.js";
import { runConversion, runTiming } from "../../ui/src/bridge/conversion-run.js";
import {
  contextMenuMessages,
  setLocale,
  translateContextMenuText,
  translateContextMenuTitle,
} from "../../ui/src/bridge/menu-i18n.js";

function manifest(inputs, outputs, directions) {
  const m = { metadata: { capability_directions: directions } };
  if (inputs || outputs) m.formats = { inputs, outputs };
  return JSON.stringify(m);
}

const dir = (source, target, status = "released", extra = {}) => ({ source, target, status, ...extra });

describe("format catalogue", () => {
  test("members, order and entries of a simple manifest", () => {
    const cat = catalogueFromManifest(manifest(["glb"], ["3dtiles"], [dir("glb", "3dtiles", "validated", { id: "x", validation: "v" })]));
    assert.deepEqual(Object.keys(cat), ["capability_source", "capability_mode", "limited", "formats", "edges"]);
    assert.equal(cat.capability_source, "manifest");
    assert.equal(cat.capability_mode, "native-manifest-directions");
    assert.equal(cat.limited, false);
    assert.deepEqual(cat.edges, [
      { from: "glb", to: "3dtiles", status: "validated", via: [], cpp_supported: true, capability_id: "x", validation: "v" },
    ]);
    assert.deepEqual(
      cat.formats.map((f) => [f.name, f.capabilities, f.cpp_status]),
      [
        ["glb", ["read"], "supported"],
        ["3dtiles", ["write"], "supported"],
      ],
    );
    assert.equal(cat.formats[1].params_schema.write.use_draco.hint, "使用 C++ 原生 Draco 编码。");
  });

  test("what is kept and dropped", () => {
    const cases = [
      ["no formats.inputs: nothing, whatever the directions", manifest(undefined, undefined, [dir("glb", "gltf")]), []],
      ["status released in capitals with blanks counts", manifest(["glb"], ["gltf"], [dir("glb", "gltf", "  RELEASED ")]), [["glb", "gltf", "released"]]],
      ["status static does not count", manifest(["glb"], ["gltf"], [dir("glb", "gltf", "static")]), []],
      ["JSON in capitals is geojson", manifest(["geojson"], ["kml"], [dir("JSON", "kml")]), [["geojson", "kml", "released"]]],
      ["gdb with a leading dot is filegdb", manifest(["filegdb"], ["shp"], [dir(".gdb", "shp")]), [["filegdb", "shp", "released"]]],
      ["a deferred target is dropped even when declared", manifest(["glb"], ["dwg", "gltf"], [dir("glb", "dwg"), dir("glb", "gltf")]), [["glb", "gltf", "released"]]],
      ["an undeclared target is dropped", manifest(["glb"], ["glb"], [dir("glb", "gltf")]), []],
      ["a format outside the table is dropped", manifest(["glb", "ply"], ["gltf", "ply"], [dir("ply", "gltf"), dir("glb", "ply")]), []],
      ["a non-object element is skipped", manifest(["glb"], ["gltf"], ["glb->gltf", null, dir("glb", "gltf")]), [["glb", "gltf", "released"]]],
    ];
    for (const [name, text, expected] of cases) {
      const cat = catalogueFromManifest(text);
      assert.deepEqual(cat.edges.map((e) => [e.from, e.to, e.status]), expected, name);
    }
  });

  test("one edge per pair, a better status replacing in place", () => {
    const cat = catalogueFromManifest(
      manifest(["glb", "obj"], ["gltf", "3dtiles"], [
        dir("glb", "gltf", "implemented", { id: "a" }),
        dir("obj", "3dtiles", "validated", { id: "b1", validation: "first" }),
        dir("glb", "gltf", "released", { id: "c" }),
        dir("obj", "3dtiles", "validated", { id: "b2", validation: "second" }),
      ]),
    );
    assert.deepEqual(
      cat.edges.map((e) => [e.from, e.to, e.status, e.capability_id, e.validation]),
      [
        ["glb", "gltf", "released", "c", null],
        ["obj", "3dtiles", "validated", "b1", "first"],
      ],
    );
  });

  test("built-in PDF to Word direction and via lists", () => {
    const builtIn = catalogueFromManifest(manifest(["pdf", "glb"], ["docx", "gltf"], [dir("glb", "gltf")]));
    assert.deepEqual(builtIn.edges[0], {
      from: "pdf",
      to: "docx",
      status: "validated",
      via: [],
      cpp_supported: true,
      capability_id: "pdf-to-docx.v1",
      validation: "pdf_docx_native_test",
      engine: "vaxo-pdf-docx-cpp",
      stage: "validated",
    });
    const pdf = builtIn.formats.find((f) => f.name === "pdf");
    assert.deepEqual([pdf.cpp_status, pdf.engine, pdf.stage, pdf.featured], ["validated", "vaxo-pdf-docx-cpp", "validated", true]);

    const own = catalogueFromManifest(manifest(["pdf"], ["docx"], [dir("pdf", "docx", "implemented", { id: "own" })]));
    assert.deepEqual(own.edges.map((e) => e.capability_id), ["own"]);
    assert.equal(own.edges[0].engine, undefined);

    const via = catalogueFromManifest(manifest(["glb"], ["3dtiles"], [dir("glb", "3dtiles", "released", { via: ["UDBX", "ply", ".gdb"] })]));
    assert.deepEqual(via.edges[0].via, ["udbx", "filegdb"]);
  });

  test("a format used by no edge is absent", () => {
    const cat = catalogueFromManifest(manifest(["glb", "geotiff"], ["gltf", "cesium-terrain"], [dir("glb", "gltf")]));
    assert.deepEqual(cat.formats.map((f) => f.name), ["glb", "gltf"]);
  });

  test("an unavailable engine or unreadable manifest fails with its text", () => {
    assert.throws(() => catalogueFromManifestAnswer({ available: false, output: "" }), { message: "C++ 引擎不可用" });
    assert.throws(() => catalogueFromManifestAnswer({ available: false, output: "no such file" }), { message: "no such file" });
    assert.throws(() => catalogueFromManifestAnswer({ available: true, output: "not json" }), SyntaxError);
  });

  test("browser diagnostic catalogue", () => {
    const cat = browserCatalogue();
    assert.equal(cat.edges.length, 36);
    assert.equal(cat.capability_source, "static-browser-fallback");
    assert.equal(cat.capability_mode, "diagnostic-only");
    assert.equal(cat.limited, true);
    assert.equal(cat.capability_notice, "浏览器诊断使用静态受限能力；桌面端以 C++ manifest 方向为准。");
    assert.ok(cat.edges.every((e) => e.status === "static" && e.cpp_supported === false && e.capability_id === `browser.${e.from}-to-${e.to}`));
    for (const f of cat.formats) assert.equal(f.cpp_status, ["pdf", "docx"].includes(f.name) ? "validated" : "static", f.name);
  });
});

test("type stacks without the families the system lacks", () => {
  const body = '"Inter", "Noto Serif CJK SC", "Noto Serif SC", "PingFang SC", system-ui, sans-serif';
  assert.equal(withoutFamilies(body, ["Inter", "Noto Serif SC", "PingFang SC"]), '"Noto Serif CJK SC", system-ui, sans-serif');
  assert.equal(withoutFamilies(body, []), body);
  assert.equal(withoutFamilies("'JetBrains Mono', Menlo, monospace", ["jetbrains mono", "MENLO"]), "monospace", "names compare without case");
  assert.equal(withoutFamilies('"A, B", C', ["C"]), '"A, B"', "a comma inside quotes belongs to the name");
  assert.equal(withoutFamilies('"Inter"', ["Inter"]), '"Inter"', "a stack is never left empty");
  assert.equal(withoutFamilies('"Inter", sans-serif', ["Inter"]), "sans-serif");
});

test("path stems and viewer addresses", () => {
  const stems = [
    ["/data/b.tar.gz", "b.tar"],
    ["C:\\work\\报告.pdf", "报告"],
    [".glb", "input"],
    ["/data/dir/", "input"],
    ["", "input"],
    ["noext", "noext"],
  ];
  for (const [path, stem] of stems) assert.equal(stemOf(path), stem, path);
  assert.equal(viewerAddress("job-1-2", "GLB"), "./preview/index.html?job=job-1-2&format=glb");
  assert.equal(viewerAddress("job 1&x", "3dtiles"), "./preview/index.html?job=job+1%26x&format=3dtiles");
  assert.equal(viewerAddress("job-1", "shp"), null);
});

describe("conversion run", () => {
  let clock;
  let calls;
  let script;
  const logged = [];

  beforeEach(() => {
    clock = 0;
    calls = [];
    logged.length = 0;
    runTiming.now = () => clock;
    runTiming.sleep = async (ms) => {
      clock += ms;
    };
    globalThis.log = (level, msg) => logged.push([level, msg]);
    globalThis.__VAXO_SHELL__ = {
      core: {
        invoke: async (command, args) => {
          calls.push([command, args]);
          return script(command, args);
        },
      },
    };
  });
  afterEach(() => {
    delete globalThis.__VAXO_SHELL__;
    delete globalThis.log;
  });

  const job = (status, extra = {}) => ({ job_id: "job-9-1", status, progress: 0, message: "", stdout: "", stderr: "", started_at: 0, finished_at: 0, ...extra });

  function sequence(snapshots) {
    let i = 0;
    script = (command) => (command === "submit_conversion" ? snapshots[0] : snapshots[Math.min(++i, snapshots.length - 1)]);
  }

  test("request mapping, progress lines logged once per change, success answer", async () => {
    const report = JSON.stringify({ size_bytes: 2048, tiles: 7 });
    sequence([
      job("queued"),
      job("running", { progress: 10.4, message: "reading" }),
      ...Array(10).fill(job("running", { progress: 10.4, message: "reading" })),
      job("running", { progress: 50 }),
      job("ready", { progress: 100, message: "done", stdout: report, started_at: 100, finished_at: 103 }),
    ]);
    const out = await runConversion({ file_id: "/in/a.glb", server_path: "/in/dir", src_format: "glb", dst_format: "GLB", params: { k: 1 }, overwrite: false });
    assert.deepEqual(calls[0], ["submit_conversion", { request: { input: "/in/dir", output: "", to: "GLB", format: "glb", params: { k: 1 }, overwrite: false } }]);
    assert.deepEqual(calls[1], ["get_job", { jobId: "job-9-1" }]);
    assert.deepEqual(logged, [
      ["info", "10% reading"],
      ["info", "50% running"],
      ["info", "100% done"],
    ]);
    assert.equal(out.status, 200);
    assert.deepEqual(Object.keys(out.body), ["job_id", "success", "elapsed_seconds", "artifact_id", "preview_url", "size_bytes", "layer_count", "tile_count", "extra"]);
    assert.equal(out.body.preview_url, "./preview/index.html?job=job-9-1&format=glb");
    assert.deepEqual([out.body.elapsed_seconds, out.body.size_bytes, out.body.tile_count, out.body.layer_count], [3, 2048, 7, 7]);
    assert.equal(out.body.artifact_id, "artifact-job-9-1");
  });

  test("answers for each ending", async () => {
    const cases = [
      ["no input", {}, null, 400, "请选择本地输入文件或目录"],
      ["cancelled", { file_id: "/a.glb" }, [job("cancelled", { stderr: "", message: "stopped by user" })], 409, "stopped by user"],
      ["failed with stderr", { file_id: "/a.glb" }, [job("failed", { stderr: "boom", message: "m" })], 500, "boom"],
      ["interrupted without texts", { file_id: "/a.glb" }, [job("interrupted")], 500, "任务状态: interrupted"],
      ["job vanished", { file_id: "/a.glb" }, [job("queued"), null], 500, "任务状态不可用"],
      ["ready without size", { file_id: "/a.glb", dst_format: "glb" }, [job("ready", { stdout: "{}" })], 500, "C++ 引擎未发布有效转换产物；任务已标记为失败。"],
      ["3D Tiles without tiles", { file_id: "/a.glb", dst_format: "3dtiles" }, [job("ready", { stdout: '{"size_bytes":5}' })], 500, "C++ 引擎未发布有效转换产物；任务已标记为失败。"],
    ];
    for (const [name, request, snapshots, status, detail] of cases) {
      calls = [];
      if (snapshots) sequence(snapshots);
      const out = await runConversion(request);
      assert.deepEqual([out.status, out.body.detail], [status, detail], name);
      if (name === "cancelled") assert.equal(calls.length, 1, "a job terminal at submission is not polled");
    }
  });

  test("gives up on a job left queued after 90 s, never on a running one before 24 h", async () => {
    script = (command) => (command === "submit_conversion" ? job("queued") : job("queued"));
    const stalled = await runConversion({ file_id: "/a.glb" });
    assert.equal(stalled.body.detail, "转换进程未启动，任务已停止等待；请在任务历史中取消或重试该任务。");
    assert.ok(clock > 90_000 && clock <= 90_000 + 220, "given up at the first poll past 90 s: " + clock);

    clock = 0;
    script = (command) => (command === "submit_conversion" ? job("queued") : job("running", { progress: 1 }));
    const ceiling = await runConversion({ file_id: "/a.glb" });
    assert.equal(ceiling.body.detail, "转换等待超过上限，已停止等待；请在任务历史中查看任务状态。");
    assert.ok(clock > 86_400_000);
  });

  test("PDF to Word answer", async () => {
    sequence([job("ready", { stdout: JSON.stringify({ size_bytes: 10, pages: 12 }) })]);
    const out = await runConversion({ file_id: "/docs/报告.pdf", src_format: "pdf", dst_format: "docx" });
    assert.equal(out.status, 200);
    assert.deepEqual([out.body.engine, out.body.document_pages, out.body.download_name, out.body.preview_url], ["vaxo-pdf-docx-cpp", 12, "报告.docx", null]);
  });

  test("a refused submission is thrown to the route", async () => {
    script = () => Promise.reject("conversion params must be a JSON object");
    await assert.rejects(runConversion({ file_id: "/a.glb" }), (e) => e === "conversion params must be a JSON object");
  });
});

describe("menu labels", () => {
  afterEach(() => setLocale("zh-CN"));

  test("table and locales", () => {
    assert.equal(contextMenuMessages.length, 62);
    const en = Object.fromEntries(contextMenuMessages.map((r) => [r.key, r["en-US"]]));
    assert.deepEqual(
      [en["Close subgraph"], en["Font size"], en["Cannot remove"], en["No color"], en.pale_blue, en.default, en.round, en.material_id, en.title],
      ["Close Subgraph", "Font Size", "Cannot Remove", "No Color", "Pale Blue", "Default", "Rounded", "Material ID", "Title"],
    );
    for (const [value, locale] of [["en", "en-US"], [" EN-gb ", "en-US"], ["en_US", "en-US"], ["zh-TW", "zh-CN"], ["", "zh-CN"], [null, "zh-CN"], ["fr", "zh-CN"]]) {
      assert.equal(setLocale(value), locale, String(value));
    }
  });

  test("labels, aliases and titles", () => {
    setLocale("zh-CN");
    assert.equal(translateContextMenuText("Remove Node"), "删除节点");
    assert.equal(translateContextMenuText(42), 42);
    assert.equal(translateContextMenuText("Unknown"), "Unknown");
    assert.equal(translateContextMenuTitle("format/glb"), "格式节点");
    assert.equal(translateContextMenuTitle("Pipeline/Publish"), "管线节点");
    assert.equal(translateContextMenuTitle("MESH"), "网格");
    assert.equal(
      translateContextMenuText("<span class='property_name'>title</span><span class='property_value'>red</span>"),
      "<span class='property_name'>标题</span><span class='property_value'>red</span>",
    );
    assert.equal(translateContextMenuText("<span style='color: #999'>Pale_Blue</span>"), "<span style='color: #999'>淡蓝色</span>");
    setLocale("en-US");
    assert.equal(translateContextMenuText("删除"), "Remove", "a text of two rows belongs to the first");
    assert.equal(translateContextMenuText("颜色"), "Colors");
    assert.equal(translateContextMenuText("标题"), "Title");
    assert.equal(translateContextMenuTitle("format/3dtiles"), "Format Node");
    assert.equal(translateContextMenuText("Delete Link"), "Delete Link");
  });
});
