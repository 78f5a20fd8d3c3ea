// The job history dialog's list, read from the host.

import { previewableFormats, terminalStatuses } from "./constants.js";
import { failureText, invokeCommand } from "./host.js";
import { canonicalFormat } from "./format-table.js";
import { lastSegment } from "./paths.js";

export const HISTORY_LIMIT = 100;

let lastShown = [];

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function showMessage(grid, text) {
  const message = el("div", "gallery-empty", text);
  message.id = "gallery-empty";
  grid.replaceChildren(message);
}

function sourceFormat(job) {
  return job.format ? String(job.format) : "auto";
}

function matches(job, query) {
  if (!query) return true;
  const text = `${sourceFormat(job)} ${job.to ?? ""} ${job.input ?? ""}`.toLowerCase();
  return text.includes(query);
}

function formatTime(seconds) {
  const value = Number(seconds);
  if (!Number.isFinite(value) || value <= 0) return "";
  return new Date(value * 1000).toLocaleString("zh-CN", { hour12: false });
}

function actionsFor(job) {
  const status = job.status;
  const finished = status === "ready" || status === "succeeded";
  const actions = [];
  if (finished && previewableFormats.includes(canonicalFormat(job.to))) actions.push(["preview", "预览"]);
  if (finished) actions.push(["save", "保存到本地"]);
  if (!terminalStatuses.includes(status)) actions.push(["cancel", "取消"]);
  if (status === "failed" || status === "cancelled" || status === "interrupted") actions.push(["retry", "重试"]);
  return actions;
}

// The message gives way to the date when the line is too short for both.
function metaLine(job) {
  const line = el("div", "gcard-meta");
  const message = el("span", "gcard-message", job.message || "等待任务状态");
  message.title = message.textContent;
  line.append(message, el("span", "gcard-date", " · " + formatTime(job.created_at)));
  return line;
}

function card(job) {
  const progress = Number(job.progress) || 0;
  const root = el("div", "gcard");

  const head = el("div", "gcard-head");
  head.append(
    el("div", "gcard-formats", `${sourceFormat(job).toUpperCase()} → ${String(job.to ?? "").toUpperCase()}`),
    el("div", "gcard-status", `${job.status ?? ""} · ${Math.round(progress)}%`),
  );
  const track = el("div", "gcard-progress");
  const fill = el("div", "gcard-progress-fill");
  fill.style.width = Math.min(100, Math.max(0, progress)) + "%";
  track.appendChild(fill);
  head.appendChild(track);

  const info = el("div", "gcard-info");
  info.append(
    el("div", "gcard-title", lastSegment(job.input) || String(job.job_id ?? "")),
    metaLine(job),
  );
  if (job.status === "ready") {
    info.appendChild(el("div", "gcard-note", "转换产物保存在应用私有目录，可预览或保存到本地。"));
  }
  const actions = el("div", "desktop-job-actions");
  for (const [action, text] of actionsFor(job)) {
    const button = el("button", action === "preview" ? "primary" : "", text);
    button.type = "button";
    button.dataset.desktopAction = action;
    button.dataset.jobId = String(job.job_id ?? "");
    actions.appendChild(button);
  }
  info.appendChild(actions);
  root.append(head, info);
  return root;
}

function runAction(action, job) {
  const api = globalThis;
  switch (action) {
    case "preview":
      // The preview pane lies under the dialog: the dialog gives way so the result is seen.
      if (typeof api.closeGallery === "function") api.closeGallery();
      api.showDesktopPreview(job.job_id, job.to);
      break;
    case "save":
      api.saveDesktopArtifact(job.job_id, job.to);
      break;
    case "cancel":
      api.cancelDesktopJob(job.job_id).catch(() => {});
      break;
    case "retry":
      api.retryDesktopJob(job.job_id).catch(() => {});
      break;
    default:
      break;
  }
}

function bindActions(grid) {
  if (grid.dataset.desktopActionsBound === "1") return;
  grid.dataset.desktopActionsBound = "1";
  grid.addEventListener("click", (event) => {
    const button = event.target instanceof Element ? event.target.closest("button[data-desktop-action]") : null;
    if (!button || !grid.contains(button)) return;
    const job = lastShown.find((item) => String(item.job_id) === button.dataset.jobId);
    if (!job) return;
    runAction(button.dataset.desktopAction, job);
  });
}

export async function refreshDesktopHistory() {
  const grid = document.getElementById("gallery-grid");
  if (!grid) return;
  showMessage(grid, "加载中...");
  try {
    const jobs = await invokeCommand("list_jobs", { limit: HISTORY_LIMIT });
    const search = document.getElementById("gallery-search");
    const query = search ? search.value.trim().toLowerCase() : "";
    const shown = (Array.isArray(jobs) ? jobs : []).filter((job) => job && typeof job === "object" && matches(job, query));
    lastShown = shown;
    if (shown.length === 0) {
      showMessage(grid, "暂无本地转换任务。");
      return;
    }
    grid.replaceChildren(...shown.map(card));
    bindActions(grid);
  } catch (error) {
    lastShown = [];
    showMessage(grid, "加载失败: " + failureText(error));
  }
}
