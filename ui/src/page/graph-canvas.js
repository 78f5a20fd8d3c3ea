// The graph, its canvas, its settings and the canvas fit.

import { page } from "./state.js";
import { log } from "./log.js";
import { NODE_MIN_HEIGHT, registerNodeClass, nodeHeightFor, sansStack } from "./graph-nodes.js";
import { validateConnections } from "./graph-links.js";
import {
  canvasFitsArea,
  drawBackgroundOnCanvas,
  fitCanvasToArea,
  highlightLinksByWidth,
  onceAfterChanges,
  renderOnDemand,
  zoomOnWheel,
} from "../litegraph-adapter.js";
import { changeSelection } from "./selection.js";

const DEFAULT_SINK_TITLE = "★  Cesium 3DTiles  ·  终点";
const DEFAULT_SINK_WIDTH = 280;

function applyLibrarySettings(LiteGraph) {
  Object.assign(LiteGraph, {
    NODE_TITLE_HEIGHT: 30,
    NODE_TITLE_TEXT_Y: 20,
    NODE_TEXT_SIZE: 12,
    NODE_SUBTEXT_SIZE: 11,
    NODE_TITLE_COLOR: "#000000",
    NODE_SELECTED_TITLE_COLOR: "#000000",
    NODE_TEXT_HIGHLIGHT_COLOR: "#000000",
    NODE_DEFAULT_BOXCOLOR: "#000000",
    NODE_TEXT_COLOR: "#333333",
    NODE_DEFAULT_BGCOLOR: "#FFFFFF",
    NODE_DEFAULT_COLOR: "#FAFAFA",
    NODE_BOX_OUTLINE_COLOR: "#DDDDDD",
    LINK_COLOR: "#1E76B9",
    CONNECTING_LINK_COLOR: "#1E76B9",
    EVENT_LINK_COLOR: "#F4B846",
    NODE_COLLAPSED_RADIUS: 10,
  });
}

function applyCanvasSettings(canvas, LiteGraph) {
  canvas.background_image = null;
  canvas.clear_background_color = "#FAFBFC";
  canvas.render_canvas_border = false;
  canvas.show_info = false;
  canvas.links_render_mode = LiteGraph.SPLINE_LINK;
  canvas.connections_width = 3;
  canvas.render_connection_arrows = true;
  canvas.default_link_color = "#1E76B9";
  canvas.default_connection_color = {
    input_off: "#A0A0A0",
    input_on: "#1E76B9",
    output_off: "#A0A0A0",
    output_on: "#1E76B9",
  };
  canvas.default_connection_color_byType = {};
  canvas.default_connection_color_byTypeOff = {};
  canvas.title_text_font = "600 13px " + sansStack();
  canvas.inner_text_font = "11px " + sansStack();
  canvas.render_shadows = false;
  canvas.editor_alpha = 1;
  canvas.node_title_color = "#000000";
  canvas.round_radius = 10;
  canvas.ds.min_scale = 0.1;
  canvas.ds.max_scale = 10;
}

function graphArea() {
  return document.getElementById("graph-wrapper");
}

// Size from the graph area, pixel-ratio backing store, default sink placed and kept in
// view, full redraw.
export function fitGraphCanvas() {
  const fit = areaFit();
  if (fit) refit(fit);
}

// As fitGraphCanvas, for a change of the area's size: nothing to do when the canvas has its
// size already (the observer's first report, a change that rounds to the same pixels).
function followAreaSize() {
  const fit = areaFit();
  if (fit && !canvasFitsArea(fit.canvas, fit.width, fit.height, fit.ratio)) refit(fit);
}

function areaFit() {
  const canvas = page.CANVAS;
  const area = graphArea();
  if (!canvas || !area) return null;
  const rect = area.getBoundingClientRect();
  const width = Math.max(1, Math.round(rect.width));
  const height = Math.max(1, Math.round(rect.height));
  const ratio = Math.min(3, Math.max(1, Number(window.devicePixelRatio) || 1));
  return { canvas, width, height, ratio };
}

function refit({ canvas, width, height, ratio }) {
  fitCanvasToArea(canvas, width, height, ratio);
  placeDefaultOutputNode();
  if (page.DEFAULT_OUTPUT_NODE) keepDefaultOutputVisible({ width, height });
  canvas.draw(true, true);
}

export function placeDefaultOutputNode() {
  if (page.DEFAULT_OUTPUT_NODE || !page.GRAPH) return;
  const node = globalThis.LiteGraph.createNode("format/3dtiles");
  if (!node) return;
  const area = graphArea();
  const width = area ? area.getBoundingClientRect().width : 0;
  node.pos = [Math.max(20, width - 320), 80];
  node.title = DEFAULT_SINK_TITLE;
  node.size = [DEFAULT_SINK_WIDTH, nodeHeightFor(node)];
  page.GRAPH.add(node);
  page.DEFAULT_OUTPUT_NODE = node;
  page.CANVAS.setDirty(true, true);
  log("info", "◆ Cesium 3DTiles 终点节点已就绪（右上方）");
}

export function keepDefaultOutputVisible(rect) {
  const node = page.DEFAULT_OUTPUT_NODE;
  const canvas = page.CANVAS;
  if (!node || !canvas) return;
  const ds = canvas.ds;
  const left = -ds.offset[0];
  const top = -ds.offset[1];
  const right = left + rect.width / ds.scale;
  const bottom = top + rect.height / ds.scale;
  const width = node.size && node.size[0] ? node.size[0] : DEFAULT_SINK_WIDTH;
  const height = Math.max(node.size && node.size[1] ? node.size[1] : 0, nodeHeightFor(node) || NODE_MIN_HEIGHT);
  const margin = 20 / ds.scale;
  const clamp = (value, lo, hi) => Math.min(Math.max(value, lo), hi);
  const x = clamp(node.pos[0], left + margin, Math.max(left + margin, right - width - margin));
  const y = clamp(node.pos[1], top + margin, Math.max(top + margin, bottom - height - margin));
  if (x !== node.pos[0] || y !== node.pos[1]) {
    node.pos[0] = x;
    node.pos[1] = y;
    canvas.setDirty(true, true);
  }
}

export function buildGraph() {
  const LiteGraph = globalThis.LiteGraph;
  const LGraph = globalThis.LGraph || LiteGraph.LGraph;
  const LGraphCanvas = globalThis.LGraphCanvas || LiteGraph.LGraphCanvas;
  applyLibrarySettings(LiteGraph);

  const graph = new LGraph();
  const element = document.getElementById("graphCanvas");
  // Not drawn yet: the library's first frame would use its own defaults (info text in Arial, a
  // grid image) only to be drawn over once the settings below are in place.
  const canvas = new LGraphCanvas(element, graph, { skip_render: true });
  applyCanvasSettings(canvas, LiteGraph);
  drawBackgroundOnCanvas(canvas);
  highlightLinksByWidth(canvas, 2);
  renderOnDemand(canvas, element);
  zoomOnWheel(canvas, element);
  page.GRAPH = graph;
  page.CANVAS = canvas;

  canvas.onNodeSelected = (node) => changeSelection(node);
  canvas.onNodeDeselected = () => changeSelection(null);
  graph.onConnectionChange = onceAfterChanges(validateConnections);

  for (const format of page.FORMATS) registerNodeClass(format);

  fitGraphCanvas();
  window.addEventListener("resize", fitGraphCanvas);
  // The area also changes size without the window (the preview pane's animated height, a
  // busy machine ending that animation after the timed refit): follow it as it happens.
  if (typeof ResizeObserver === "function") new ResizeObserver(followAreaSize).observe(graphArea());
}

// Makes a node the only selected one without drawing its inspector: the library's
// selectNode reports the deselected nodes but not the selected one.
export function selectQuietly(node) {
  page.CANVAS.selectNode(node);
}
