// The application page: start-up, clearing the canvas, and the page globals that the
// bridge and the inline controls call by name.

import { exposeState, page } from "./state.js";
import { log, toast, toggleLog } from "./log.js";
import { closePreview, fullscreenPreview, openPreview, popoutPreview, toggleMaximizePreview } from "./preview.js";
import { initResizers } from "./resizers.js";
import { buildSidebar } from "./sidebar.js";
import { buildGraph, fitGraphCanvas, keepDefaultOutputVisible, placeDefaultOutputNode } from "./graph-canvas.js";
import { registerNodeClass, truncate } from "./graph-nodes.js";
import { findVia, isPathValid, validateConnections } from "./graph-links.js";
import { addNode } from "./graph-insert.js";
import { findUpstreamInputs, inputNodeReady } from "./graph-queries.js";
import { escapeHtml, pathLeaf } from "./text.js";
import { followSelection, renderPanel, showClearedHint } from "./inspector.js";
import { runConvert } from "./run-convert.js";
import {
  installFocusRefresh,
  loadAuthState,
  renderUserArea,
  startDesktopAuthPolling,
  stopDesktopAuthPolling,
  vaxoLogin,
  vaxoLogout,
  vaxoRegister,
} from "./account.js";
import { closeGallery, onGallerySearch, openGallery, refreshGallery, setGalleryTab } from "./gallery.js";

let started = false;

async function init() {
  if (started) return;
  started = true;
  await loadAuthState();
  log("info", "加载格式定义...");
  let catalogue = {};
  let status = 0;
  try {
    const response = await fetch("/api/formats");
    status = response.status;
    catalogue = await response.json();
  } catch (error) {
    catalogue = { detail: String(error) };
  }
  if (!catalogue || !Array.isArray(catalogue.formats)) {
    // Without formats nothing can be built; the user is told why instead of a log that stops.
    log("err", "引擎不可用: " + unavailableCause(catalogue, status));
    return;
  }
  page.FORMATS = catalogue.formats;
  page.EDGES = Array.isArray(catalogue.edges) ? catalogue.edges : [];
  log("ok", `就绪 · ${page.FORMATS.length} 格式 · ${page.EDGES.length} 转换路径`);
  buildSidebar();
  buildGraph();
  initResizers();
}

// The route's failure text, without the name of the page error that carried it.
function unavailableCause(catalogue, status) {
  const detail = catalogue && typeof catalogue.detail === "string" ? catalogue.detail : "";
  const cause = detail.replace(/^Error: /, "");
  return cause || "C++ 引擎不可用" + (status ? " (HTTP " + status + ")" : "");
}

async function resetGraph() {
  const answer = await window.confirm("清空所有节点？终点节点会保留");
  if (!answer) return;
  if (page.GRAPH) page.GRAPH.clear();
  page.SELECTED_NODE = null;
  page.DEFAULT_OUTPUT_NODE = null;
  placeDefaultOutputNode();
  fitGraphCanvas();
  showClearedHint();
  closePreview();
}

// Without the desktop bridge there is no way to choose a local input.
function triggerUpload() {}

exposeState();
followSelection();
installFocusRefresh();
Object.assign(globalThis, {
  init,
  log,
  toast,
  toggleLog,
  resetGraph,
  openPreview,
  closePreview,
  popoutPreview,
  toggleMaximizePreview,
  fullscreenPreview,
  initResizers,
  buildSidebar,
  buildGraph,
  registerNodeClass,
  placeDefaultOutputNode,
  keepDefaultOutputVisible,
  addNode,
  isPathValid,
  validateConnections,
  findVia,
  truncate,
  renderPanel,
  runConvert,
  findUpstreamInputs,
  inputNodeReady,
  pathLeaf,
  escapeHtml,
  loadAuthState,
  renderUserArea,
  vaxoLogin,
  vaxoRegister,
  vaxoLogout,
  startDesktopAuthPolling,
  stopDesktopAuthPolling,
  openGallery,
  closeGallery,
  onGallerySearch,
  refreshGallery,
  setGalleryTab,
  triggerUpload,
});
