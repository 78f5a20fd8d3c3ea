// The preview pane under the graph, showing the result viewer in a frame.

import { layout } from "./state.js";
import { toast } from "./log.js";
import { fitGraphCanvas } from "./graph-canvas.js";

const OPEN_SHARE = 0.45;
const MAX_SHARE = 0.85;

function els() {
  return {
    pane: document.getElementById("preview-pane"),
    frame: document.getElementById("preview-iframe"),
    resizer: document.getElementById("preview-resizer"),
    column: document.getElementById("canvas"),
    maximize: document.getElementById("preview-maximize-btn"),
  };
}

function refitLater(ms) {
  setTimeout(fitGraphCanvas, ms);
}

export function resetMaximize() {
  layout.previewMaximized = false;
  const { maximize } = els();
  if (maximize) maximize.textContent = "⛶ 最大化";
}

export function openPreview(url) {
  const { pane, frame, resizer, column } = els();
  if (!pane || !frame) return;
  frame.src = url;
  if (resizer) resizer.classList.add("show");
  pane.classList.remove("idle");
  pane.classList.add("show");
  const explicit = pane.style.height;
  if (!explicit || explicit === "0px") {
    pane.style.height = Math.round(column.clientHeight * OPEN_SHARE) + "px";
  }
  refitLater(350);
}

export function closePreview() {
  const { pane, frame, resizer } = els();
  if (!pane || !frame) return;
  pane.classList.remove("show");
  pane.style.height = "0px";
  if (resizer) resizer.classList.remove("show");
  frame.src = "about:blank";
  resetMaximize();
  refitLater(350);
  // Once it has shut, its contents leave the layout until it opens again.
  setTimeout(() => {
    if (!pane.classList.contains("show")) pane.classList.add("idle");
  }, 350);
}

function currentAddress(frame) {
  const src = frame.getAttribute("src") || "";
  return src && src !== "about:blank" ? src : "";
}

export function popoutPreview() {
  const { frame } = els();
  const address = frame ? currentAddress(frame) : "";
  if (!address) {
    toast("info", "暂无可弹出的预览 URL");
    return;
  }
  window.open(address, "_blank");
}

export function toggleMaximizePreview() {
  const { pane, maximize } = els();
  if (!pane) return;
  if (!layout.previewMaximized) {
    layout.savedPreviewHeight = pane.style.height || pane.getBoundingClientRect().height + "px";
    pane.style.height = MAX_SHARE * 100 + "%";
    if (maximize) maximize.textContent = "❐ 还原窗口";
    layout.previewMaximized = true;
  } else {
    pane.style.height = layout.savedPreviewHeight || OPEN_SHARE * 100 + "%";
    if (maximize) maximize.textContent = "⛶ 最大化";
    layout.previewMaximized = false;
  }
  refitLater(100);
}

export function fullscreenPreview() {
  const { frame } = els();
  if (!frame) return;
  if (frame.requestFullscreen) frame.requestFullscreen().catch(() => {});
  else if (frame.webkitRequestFullscreen) frame.webkitRequestFullscreen();
}
