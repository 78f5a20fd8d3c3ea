// Saving finished results where the user chooses, previewing, cancelling and retrying.

import { failureText, invokeCommand } from "./host.js";
import { lastSegment } from "./paths.js";
import { pageLog, pageToast } from "./page-hooks.js";
import { viewerAddress } from "./viewer-address.js";
import { refreshDesktopHistory } from "./history.js";

function desktopApi() {
  return globalThis.VAXODesktop;
}

async function suggestedNameFor(jobId, suggestedPath) {
  if (typeof suggestedPath === "string" && suggestedPath) return suggestedPath;
  try {
    const job = await invokeCommand("get_job", { jobId });
    const name = job && job.input ? lastSegment(job.input) : "";
    return name || "converted";
  } catch {
    return "converted";
  }
}

export async function saveDesktopArtifact(jobId, to, suggestedPath) {
  const api = desktopApi();
  if (!api || typeof api.pickOutputPath !== "function" || typeof api.exportArtifact !== "function") return;
  try {
    const name = await suggestedNameFor(jobId, suggestedPath);
    const destination = await api.pickOutputPath(to, name, { batch: false, suggestedPath });
    if (!destination) return;
    const result = await api.exportArtifact(jobId, destination, false);
    const saved = result && typeof result.destination === "string" && result.destination ? result.destination : destination;
    report("ok", "已保存到本地: " + saved);
  } catch (error) {
    report("err", failureText(error));
  }
}

// A save's outcome goes to the log and, so that a refusal is not missed, to the toast.
function report(level, message) {
  pageLog(level, message);
  pageToast(level, message);
}

export async function saveDesktopBatchArtifact(items, to) {
  const api = desktopApi();
  if (!api || typeof api.pickOutputPath !== "function" || typeof api.exportBatch !== "function") return;
  try {
    const folder = await api.pickOutputPath(to, "converted", { batch: true });
    if (!folder) return;
    const jobIds = (Array.isArray(items) ? items : [])
      .map((item) => (item && item.job_id ? String(item.job_id) : ""))
      .filter(Boolean);
    if (jobIds.length === 0) throw new Error("没有可导出的任务");
    const answer = await api.exportBatch(jobIds, folder, false);
    const exported = answer && answer.exported !== undefined ? answer.exported : 0;
    report(answer && answer.success === true ? "ok" : "err", `批量保存 ${exported}/${jobIds.length}`);
  } catch (error) {
    report("err", failureText(error));
  }
}

export function showDesktopPreview(jobId, format) {
  const address = viewerAddress(jobId, format);
  if (address && typeof globalThis.openPreview === "function") globalThis.openPreview(address);
}

export function showDesktopOutput(jobId) {
  return invokeCommand("reveal_exported_output", { jobId });
}

export async function cancelDesktopJob(jobId) {
  await invokeCommand("cancel_job", { jobId });
  await refreshDesktopHistory();
}

export async function retryDesktopJob(jobId) {
  await invokeCommand("retry_job", { jobId });
  await refreshDesktopHistory();
}
