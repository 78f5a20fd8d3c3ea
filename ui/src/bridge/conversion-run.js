// One conversion run: queue a host job for the page's request and follow it to its end.

import { terminalStatuses } from "./constants.js";
import { invokeCommand } from "./host.js";
import { canonicalFormat } from "./format-table.js";
import { stemOf } from "./paths.js";
import { pageLog } from "./page-hooks.js";
import { viewerAddress } from "./viewer-address.js";

export const runTiming = {
  pollMs: 220,
  queuedStallMs: 90_000,
  ceilingMs: 86_400_000,
  now: () => Date.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

function isEmpty(value) {
  return value === undefined || value === null || value === "";
}

function firstPresent(...values) {
  for (const value of values) if (!isEmpty(value)) return value;
  return undefined;
}

function reportOf(job) {
  try {
    const report = JSON.parse(job && job.stdout ? job.stdout : "");
    return report && typeof report === "object" && !Array.isArray(report) ? report : {};
  } catch {
    return {};
  }
}

function tileCountOf(report) {
  const metrics = report.metrics && typeof report.metrics === "object" ? report.metrics : {};
  const value = firstPresent(report.tile_count, report.tiles, metrics.tile_count);
  return value === undefined ? 0 : Number(value);
}

function elapsedSeconds(job) {
  const started = Number(job.started_at) || 0;
  const finished = Number(job.finished_at) || 0;
  if (!started || !finished) return 0;
  return Math.max(0, finished - started);
}

function answer(status, body) {
  return { status, body };
}

function hostRequest(request) {
  const serverPath = typeof request.server_path === "string" ? request.server_path : "";
  const fileId = typeof request.file_id === "string" ? request.file_id : "";
  // Anything other than an object goes to the host unchanged, which refuses it with its own text.
  const params = request.params === undefined || request.params === null ? {} : request.params;
  return {
    input: serverPath || fileId,
    output: "",
    to: request.dst_format,
    format: request.src_format,
    params,
    overwrite: request.overwrite !== false,
  };
}

function successBody(job, request, input) {
  const report = reportOf(job);
  const tiles = tileCountOf(report);
  const body = {
    job_id: job.job_id,
    success: true,
    elapsed_seconds: elapsedSeconds(job),
    artifact_id: "artifact-" + job.job_id,
    preview_url: viewerAddress(job.job_id, request.dst_format),
    size_bytes: Number(report.size_bytes),
    layer_count: tiles,
    tile_count: tiles,
  };
  if (canonicalFormat(request.src_format) === "pdf" && canonicalFormat(request.dst_format) === "docx") {
    const pages = firstPresent(report.document_pages, report.source_pages, report.pages);
    body.engine = "vaxo-pdf-docx-cpp";
    body.document_pages = pages === undefined ? 0 : Number(pages);
    body.download_name = isEmpty(report.download_name) ? stemOf(input) + ".docx" : String(report.download_name);
  }
  body.extra = report;
  return body;
}

// Answers {status, body}; a refused host command is thrown to the route, which answers 500.
export async function runConversion(request) {
  request = request && typeof request === "object" ? request : {};
  const hostReq = hostRequest(request);
  if (!hostReq.input) return answer(400, { detail: "请选择本地输入文件或目录" });

  const submittedAt = runTiming.now();
  let job = await invokeCommand("submit_conversion", { request: hostReq });
  if (!job) return answer(500, { detail: "任务状态不可用" });
  const jobId = job.job_id;
  let lastLine = null;
  while (!terminalStatuses.includes(job.status)) {
    await runTiming.sleep(runTiming.pollMs);
    job = await invokeCommand("get_job", { jobId });
    if (!job) return answer(500, { detail: "任务状态不可用" });
    const line = `${Math.round(Number(job.progress) || 0)}% ${job.message || job.status}`;
    if (line !== lastLine) {
      pageLog("info", line);
      lastLine = line;
    }
    const waited = runTiming.now() - submittedAt;
    if (job.status === "queued" && waited > runTiming.queuedStallMs) {
      return answer(500, { detail: "转换进程未启动，任务已停止等待；请在任务历史中取消或重试该任务。" });
    }
    if (waited > runTiming.ceilingMs) {
      return answer(500, { detail: "转换等待超过上限，已停止等待；请在任务历史中查看任务状态。" });
    }
  }

  if (job.status !== "ready" && job.status !== "succeeded") {
    const detail = job.stderr || job.message || "任务状态: " + job.status;
    return answer(job.status === "cancelled" ? 409 : 500, { detail });
  }
  const body = successBody(job, request, hostReq.input);
  const sizeOk = Number.isFinite(body.size_bytes) && body.size_bytes > 0;
  const tilesOk = canonicalFormat(request.dst_format) !== "3dtiles" || (Number.isFinite(body.tile_count) && body.tile_count > 0);
  if (!sizeOk || !tilesOk) return answer(500, { detail: "C++ 引擎未发布有效转换产物；任务已标记为失败。" });
  return answer(200, body);
}
