// Adding format nodes to the graph: at a point, or placed automatically.

import { hasCapability, page } from "./state.js";
import { log } from "./log.js";
import { NODE_MIN_HEIGHT, NODE_WIDTH, nodeHeightFor } from "./graph-nodes.js";
import { selectQuietly } from "./graph-canvas.js";

const GAP = 18;
const ROW_STEP = NODE_MIN_HEIGHT + GAP; // 166
const COLUMN_STEP = NODE_WIDTH + GAP; // 258

function createFormatNode(formatName) {
  const node = globalThis.LiteGraph.createNode("format/" + formatName);
  if (!node) log("err", "✗ 无法创建节点: " + formatName);
  return node;
}

function insert(node) {
  page.GRAPH.add(node);
  selectQuietly(node);
  page.CANVAS.setDirty(true, true);
}

// (x, y) in pixels of the graph area.
export function addNode(formatName, x, y) {
  const node = createFormatNode(formatName);
  if (!node) return null;
  const ds = page.CANVAS.ds;
  const gx = x / ds.scale - ds.offset[0];
  const gy = y / ds.scale - ds.offset[1];
  node.pos = [gx - 110, gy - 30];
  insert(node);
  return node;
}

function visibleRect() {
  const area = document.getElementById("graph-wrapper").getBoundingClientRect();
  const ds = page.CANVAS.ds;
  const left = -ds.offset[0];
  const top = -ds.offset[1];
  return { left, top, right: left + area.width / ds.scale, bottom: top + area.height / ds.scale };
}

function boxOf(node) {
  const width = node.size && node.size[0] ? node.size[0] : NODE_WIDTH;
  const height = Math.max(node.size && node.size[1] ? node.size[1] : 0, nodeHeightFor(node) || NODE_MIN_HEIGHT);
  return { x: node.pos[0], y: node.pos[1], width, height };
}

function overlaps(a, b, g) {
  return a.x < b.x + b.width + g && a.x + a.width + g > b.x && a.y < b.y + b.height + g && a.y + a.height + g > b.y;
}

// The floating log covers part of the graph area: in graph units, or null when it is not shown.
function logBox() {
  const log = document.getElementById("log");
  const area = document.getElementById("graph-wrapper");
  if (!log || !area) return null;
  const rect = log.getBoundingClientRect();
  if (!rect.width || !rect.height) return null;
  const origin = area.getBoundingClientRect();
  const ds = page.CANVAS.ds;
  return {
    x: (rect.left - origin.left) / ds.scale - ds.offset[0],
    y: (rect.top - origin.top) / ds.scale - ds.offset[1],
    width: rect.width / ds.scale,
    height: rect.height / ds.scale,
  };
}

// A node lands LANDING_SHIFT to the right of its candidate; the candidates stop early enough
// for the landed node to keep the 8-unit margin on the right as on the left.
const LANDING_SHIFT = 10;

export function autoPlacement(format) {
  const { left, top, right, bottom } = visibleRect();
  const maxX = Math.max(left + 8, right - NODE_WIDTH - 8 - LANDING_SHIFT);
  const maxY = Math.max(top + 8, bottom - NODE_MIN_HEIGHT - 8);
  const preferredX = hasCapability(format, "write") ? maxX : left + 8;
  const candidates = [[preferredX, top + 24]];
  for (let y = top + 24; y <= maxY; y += ROW_STEP) candidates.push([preferredX, y]);
  for (let y = top + 24; y <= maxY; y += ROW_STEP) {
    for (let x = left + 8; x <= maxX; x += COLUMN_STEP) candidates.push([x, y]);
  }
  const boxes = page.GRAPH._nodes.map(boxOf);
  const log = logBox();
  if (log) boxes.push(log);
  for (const [x, y] of candidates) {
    const box = { x: x + LANDING_SHIFT, y, width: NODE_WIDTH, height: NODE_MIN_HEIGHT };
    if (!boxes.some((other) => overlaps(box, other, GAP))) return [x + LANDING_SHIFT, y];
  }
  return [preferredX + LANDING_SHIFT, Math.min(maxY, top + 24)];
}

export function addNodeAutomatically(formatName) {
  const format = page.FORMATS.find((f) => f.name === formatName);
  const node = createFormatNode(formatName);
  if (!node) return null;
  node.pos = autoPlacement(format || node.format);
  insert(node);
  return node;
}
