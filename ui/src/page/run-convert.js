// Running the selected sink: one request per linked source, one after the other.

import { page } from "./state.js";
import { log, toast } from "./log.js";
import { findUpstreamInputs, inputNodeReady } from "./graph-queries.js";
import { nodeChanged } from "./selection.js";
import { pathLeaf } from "./text.js";
import { openPreview } from "./preview.js";

function requestBody(source, sink) {
  const isOsgb = source.format.name === "osgb";
  return {
    file_id: isOsgb ? null : source.fileId,
    server_path: isOsgb ? source.params.__server_path : null,
    src_format: source.format.name,
    dst_format: sink.format.name,
    params: { ...(source.params || {}), ...(sink.params || {}) },
  };
}

async function readJson(response) {
  try {
    const body = await response.json();
    return body && typeof body === "object" ? body : {};
  } catch {
    return {};
  }
}

function summary(result) {
  if (result.engine === "vaxo-pdf-docx-cpp") return `${result.document_pages ?? 0} 页 Word 文档`;
  return `${result.tile_count ?? 0} tiles`;
}

function reportWarnings(result) {
  const report = result.extra;
  const warnings = report && typeof report === "object" && Array.isArray(report.warnings) ? report.warnings : [];
  return warnings.filter((w) => typeof w === "string" && w.trim() !== "");
}

function errorMessage(error) {
  if (error && typeof error === "object" && typeof error.message === "string") return error.message;
  return String(error);
}

export async function runConvert() {
  const sink = page.SELECTED_NODE;
  if (!sink) return;
  if (sink.isRunning) {
    toast("info", "转换任务正在运行，请稍候");
    return;
  }
  const sources = findUpstreamInputs(sink);
  if (sources.length === 0) {
    toast("err", "上游未连接");
    return;
  }
  if (!sources.every(inputNodeReady)) {
    toast("err", "一个或多个上游缺少文件");
    return;
  }

  const count = sources.length;
  const batch = count > 1;
  sink.outputData = null;
  sink.outputError = null;
  sink.batchData = batch ? [] : null;
  sink.isRunning = true;
  nodeChanged(sink);
  log("info", `▶ ${batch ? `批量 ${count} 个输入` : sources[0].format.name} → ${sink.format.name}...`);
  toast("info", batch ? `批量转换 ${count} 个任务进行中...` : "转换进行中...");

  try {
    for (let index = 0; index < count; index += 1) {
      const source = sources[index];
      const body = requestBody(source, sink);
      const inputPath = source.format.name === "osgb" ? source.params.__server_path : source.fileId;
      const response = await fetch("/api/convert", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
      });
      const result = await readJson(response);
      const inputName = source.fileName || pathLeaf(inputPath);
      if (!response.ok) {
        const error = result.detail || "转换失败";
        if (batch) sink.batchData.push({ success: false, input_name: inputName, error });
        else sink.outputError = error;
        log("err", `✗ ${inputName}: ${error}`);
      } else {
        if (batch) sink.batchData.push({ success: true, input_name: inputName, ...result });
        sink.outputData = result;
        log("ok", `✓ ${inputName} 完成 (${result.elapsed_seconds ?? 0}s, ${summary(result)})`);
        // A result can be ready and still not be what was asked for (a compression the engine
        // could not apply): the engine's report says so in its warnings.
        for (const warning of reportWarnings(result)) log("warn", `⚠ ${inputName}: ${warning}`);
        if (index === 0 && result.preview_url) openPreview(result.preview_url);
      }
      nodeChanged(sink);
    }

    const succeeded = batch ? sink.batchData.filter((item) => item.success).length : sink.outputData ? 1 : 0;
    if (!batch && succeeded === 1) {
      toast("ok", "✓ 转换完成");
    } else if (batch && succeeded === count) {
      toast("ok", `✓ 批量转换完成 ${succeeded}/${count}`);
    } else {
      if (batch) sink.outputError = `${count - succeeded} 个任务失败`;
      toast("err", batch ? `批量完成 ${succeeded}/${count}` : "转换失败");
    }
  } catch (error) {
    const message = errorMessage(error);
    sink.outputError = message;
    log("err", "✗ " + message);
    toast("err", message);
  } finally {
    sink.isRunning = false;
    nodeChanged(sink);
  }
}
