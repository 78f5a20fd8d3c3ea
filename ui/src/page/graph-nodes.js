// One LiteGraph node type per catalogue format, drawn in the page's own style.

import { categoryColor, hasCapability, page } from "./state.js";
import { freeInputSlot, hitBodyOnly } from "../litegraph-adapter.js";

export const NODE_WIDTH = 240;
export const NODE_MIN_HEIGHT = 148;
const SLOT_TOP = 66; // library title height 30 + our 36-unit title row
const SLOT_HEIGHT = 20;

// The canvas's type, for the nodes and the library's own titles alike: the page's --font-sans and
// --font-mono stacks as the page has them (without the families the system lacks), read once.
let canvasType = null;
function canvasStacks() {
  if (!canvasType) {
    const style = getComputedStyle(document.documentElement);
    canvasType = {
      sans: style.getPropertyValue("--font-sans").trim() || "sans-serif",
      mono: style.getPropertyValue("--font-mono").trim() || "monospace",
    };
  }
  return canvasType;
}

export function sansStack() {
  return canvasStacks().sans;
}

function monoStack() {
  return canvasStacks().mono;
}

// What a node has picked and produced; a new node and a clone or paste start without it.
function clearRunState(node) {
  node.params = {};
  node.fileId = null;
  node.fileName = null;
  node.outputData = null;
  node.batchData = null;
  node.outputError = null;
  node.isRunning = false;
}

export function truncate(s, n) {
  const text = String(s ?? "");
  return text.length <= n ? text : text.slice(0, Math.max(0, n - 3)) + "...";
}

function slotCount(node) {
  return Math.max(1, (node.inputs || []).length, (node.outputs || []).length);
}

export function nodeHeightFor(node) {
  return Math.max(NODE_MIN_HEIGHT, SLOT_TOP + SLOT_HEIGHT * slotCount(node) + 32);
}

function statusLineY(node) {
  return Math.max(88, SLOT_TOP + SLOT_HEIGHT * slotCount(node) + 20);
}

export function initialStatusText(format) {
  const reads = hasCapability(format, "read");
  const writes = hasCapability(format, "write");
  if (reads && !writes) return "↓ 双击上传文件";
  if (format.name === "docx") return "↑ 接收 PDF 文档";
  return "↑ 转换输出端";
}

function sourceSlotName(index) {
  return "来源 " + (index + 1);
}

function drawBackground(node, ctx) {
  if (node.flags && node.flags.collapsed) return;
  const format = node.format || {};
  const color = categoryColor(format.category);
  const w = node.size[0];
  const h = node.size[1];

  ctx.fillStyle = "#FFFFFF";
  ctx.fillRect(0, 0, w, h);
  ctx.fillStyle = color;
  ctx.fillRect(0, 0, 5, h);
  ctx.strokeStyle = "#000000";
  ctx.lineWidth = 1;
  ctx.strokeRect(0.5, 0.5, w - 1, h - 1);
  ctx.beginPath();
  ctx.moveTo(0, 36.5);
  ctx.lineTo(w, 36.5);
  ctx.stroke();

  // category square with the format's initial
  const sq = 22;
  const sqX = 5 + 8;
  const sqY = (36 - sq) / 2;
  ctx.fillStyle = color;
  ctx.fillRect(sqX, sqY, sq, sq);
  ctx.fillStyle = "#FFFFFF";
  ctx.font = "bold 12px " + sansStack();
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.fillText((format.name || "?").charAt(0).toUpperCase() || "?", sqX + sq / 2, sqY + sq / 2 + 0.5);

  // title
  ctx.fillStyle = "#000000";
  ctx.font = "600 13px " + sansStack();
  ctx.textAlign = "left";
  ctx.fillText(String(node.title ?? ""), sqX + sq + 10, 18, Math.max(10, w - 65));

  // second row: category tag and first extension
  const rowY = 42;
  const rowH = 14;
  ctx.font = "600 9px " + monoStack();
  const category = String(format.category || "").toUpperCase();
  const catW = ctx.measureText(category).width + 8;
  ctx.strokeStyle = color;
  ctx.strokeRect(14.5, rowY + 0.5, catW, rowH);
  ctx.fillStyle = color;
  ctx.fillText(category, 18.5, rowY + rowH / 2 + 1);

  ctx.font = "600 10px " + monoStack();
  const ext = "." + ((format.extensions && format.extensions[0]) || "");
  const extW = ctx.measureText(ext).width + 8;
  const extX = w - 14 - extW;
  ctx.strokeStyle = "#000000";
  ctx.strokeRect(extX + 0.5, rowY + 0.5, extW, rowH);
  ctx.fillStyle = "#000000";
  ctx.fillText(ext, extX + 4.5, rowY + rowH / 2 + 1);

  // status line
  ctx.font = "12px " + sansStack();
  ctx.textBaseline = "alphabetic";
  const y = statusLineY(node);
  if (node.fileName) {
    ctx.fillStyle = color;
    ctx.fillText("▣  " + truncate(node.fileName, 24), 14, y);
  } else {
    ctx.fillStyle = "#000000";
    ctx.fillText(String(node.statusText ?? ""), 14, y);
  }
}

export function registerNodeClass(format) {
  const LiteGraph = globalThis.LiteGraph;
  const LGraphNode = globalThis.LGraphNode || LiteGraph.LGraphNode;
  const reads = hasCapability(format, "read");
  const writes = hasCapability(format, "write");

  function FormatNode() {
    this.format = format;
    this.title = format.display_name;
    this.color = "#FFFFFF";
    this.bgcolor = "#FFFFFF";
    this.boxcolor = categoryColor(format.category);
    this.shape = LiteGraph.BOX_SHAPE;
    clearRunState(this);
    if (writes) {
      this.addInput(sourceSlotName(0), "mesh");
      this._multiInput = true;
      this._multiInputCount = 0;
    }
    if (reads) this.addOutput("", "mesh");
    this.statusText = initialStatusText(format);
    this.size = [NODE_WIDTH, NODE_MIN_HEIGHT];
  }
  FormatNode.title = format.display_name;
  FormatNode.title_mode = LiteGraph.NO_TITLE;
  FormatNode.slot_start_y = SLOT_TOP;
  FormatNode.prototype = Object.create(LGraphNode.prototype);
  FormatNode.prototype.constructor = FormatNode;

  FormatNode.prototype._nodeHeight = function _nodeHeight() {
    return nodeHeightFor(this);
  };
  FormatNode.prototype.computeSize = function computeSize() {
    return [this.size && this.size[0] ? this.size[0] : NODE_WIDTH, nodeHeightFor(this)];
  };
  FormatNode.prototype.onDrawBackground = function onDrawBackground(ctx) {
    drawBackground(this, ctx);
  };
  FormatNode.prototype.onDrawForeground = function onDrawForeground() {};
  FormatNode.prototype.onDblClick = function onDblClick() {
    if (hasCapability(this.format, "read") && typeof globalThis.triggerUpload === "function") {
      globalThis.triggerUpload(this);
    }
  };

  // A writer keeps exactly one free input slot after its last linked one.
  FormatNode.prototype._syncMultiInputs = function _syncMultiInputs() {
    if (!this._multiInput) return;
    const inputs = this.inputs || [];
    let highest = -1;
    let linked = 0;
    inputs.forEach((input, index) => {
      if (input.link != null) {
        highest = index;
        linked += 1;
      }
    });
    if (linked !== this._multiInputCount) {
      this.params.__output_path = null;
      this.outputData = null;
      this.batchData = null;
      this._multiInputCount = linked;
    }
    const required = Math.max(1, highest + 2);
    while (this.inputs.length < required) this.addInput(sourceSlotName(this.inputs.length), "mesh");
    while (this.inputs.length > required && this.inputs[this.inputs.length - 1].link == null) {
      this.removeInput(this.inputs.length - 1);
    }
    this.size[1] = nodeHeightFor(this);
    this.setDirtyCanvas(true, true);
  };

  FormatNode.prototype.onBeforeConnectInput = function onBeforeConnectInput(slot) {
    if (!this._multiInput) return slot;
    return freeInputSlot(this, slot, () => this.addInput(sourceSlotName(this.inputs.length), "mesh"));
  };

  FormatNode.prototype.onConnectionsChange = function onConnectionsChange(type) {
    if (type === LiteGraph.INPUT) this._syncMultiInputs();
  };

  // A clone or paste keeps title, size and slots but none of the chosen input or results.
  FormatNode.prototype.onConfigure = function onConfigure() {
    this.format = format;
    clearRunState(this);
    this.agentScopeId = undefined;
    this.agentScopeExpiresAt = undefined;
    this.statusText = initialStatusText(format);
  };

  hitBodyOnly(FormatNode, LGraphNode);
  LiteGraph.registerNodeType("format/" + format.name, FormatNode);
  return FormatNode;
}

export function isWriter(node) {
  return Boolean(node && node._multiInput);
}

export function findNodeById(id) {
  return page.GRAPH ? page.GRAPH.getNodeById(id) : null;
}
