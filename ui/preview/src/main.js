// The result viewer: shows one ready job's glTF, GLB or 3D Tiles result, read file by file from the job's output.
import { Matrix4 } from "three";
import { assetBaseFor, platformDescription, readViewerQuery } from "./address.js";
import { frameView, resetView } from "./framing.js";
import { loadModelScene } from "./gltf.js";
import { failureList, failureReportText, KEPT_FAILURES, messageOf, newLoadReport, nothingToShowText, summaryText } from "./load-report.js";
import { pageTexts } from "./page-texts.js";
import { createStage } from "./stage.js";
import { walkTileset } from "./tileset-walk.js";
import { yieldToInput } from "./yield.js";
import { standTilesetUpright } from "./up-axis.js";

const texts = pageTexts(document);
let stage = null;
let framedOnce = false;

document.getElementById("reset-view").addEventListener("click", () => stage && resetView(stage, framedOnce));

// Contents are drawn as they arrive: the view is framed on the first one, so a large tileset shows
// from its first content on instead of after the whole walk (which frames it again at its end).
let framedEarly = false;

// A content that arrives is drawn on the next frames by itself (stage.js).
async function showFirstContent(report) {
  if (!framedEarly && report.loaded > 0 && stage.root.children.length > 0) {
    framedEarly = true;
    standTilesetUpright(stage.root);
    framedOnce = frameView(stage) || framedOnce;
    texts.hideMessage();
  }
  await yieldToInput();
}

async function loadResult() {
  // Without WebGL nothing can be shown; say so instead of waiting forever.
  stage = createStage(document.getElementById("viewport"));
  const { job, format: rawFormat, assetBase } = readViewerQuery(location.href);
  const format = rawFormat.toLowerCase();
  const report = newLoadReport();
  if (!job) throw new Error("缺少预览任务标识");
  texts.setTitle(rawFormat.toUpperCase() + " 转换结果");

  const base = assetBaseFor({ pageHref: location.href, job, assetBase, platformText: platformDescription(navigator) });
  if (format === "3dtiles") {
    const context = {
      report,
      root: stage.root,
      prepare: stage.prepare,
      onAttempt: (n) => texts.setStatus("读取内容 " + n),
      afterContent: () => showFirstContent(report),
    };
    await walkTileset(new URL("tileset.json", base).href, new Matrix4(), context);
    standTilesetUpright(stage.root);
  } else if (format === "glb" || format === "gltf") {
    const scene = await loadModelScene(new URL("root", base).href);
    if (scene) stage.root.add(scene);
    stage.invalidate();
    report.attempted = 1;
    report.loaded = 1;
  } else {
    throw new Error("暂不支持 " + (rawFormat || "未知格式") + " 预览");
  }

  texts.setStatusTooltip(failureList(report, KEPT_FAILURES));
  if (stage.root.children.length === 0) throw new Error(nothingToShowText(report));
  framedOnce = frameView(stage) || framedOnce;
  texts.setStatus(summaryText(report));
  texts.showMessage(failureReportText(report));
  return report;
}

const finished = loadResult().then(
  (report) => ({ ok: true, report }),
  (error) => {
    texts.setStatus("加载失败");
    texts.showMessage(messageOf(error), { error: true });
    return { ok: false, message: messageOf(error) };
  },
);

// Read-only handle for the page tests: the scene objects and the outcome of the load.
Object.defineProperty(window, "__vaxoPreview", {
  value: Object.freeze({ get stage() { return stage; }, finished }),
  enumerable: false,
});
