// The sidebar's format tiles and the gestures that add nodes from them.

import { CATEGORY_ICON, categoryColor, hasCapability, page } from "./state.js";
import { addNode, addNodeAutomatically } from "./graph-insert.js";
import { dropFilesOnCanvas, isFileDrag } from "./file-drops.js";

const DRAG_THRESHOLD = 8;

function sortFormats(formats) {
  return [...formats].sort((a, b) => {
    const fa = a.featured ? 1 : 0;
    const fb = b.featured ? 1 : 0;
    if (fa !== fb) return fb - fa;
    return String(a.display_name).localeCompare(String(b.display_name), "zh-CN");
  });
}

function tile(format) {
  const node = document.createElement("div");
  node.className = "node-tile";
  node.tabIndex = 0;
  node.setAttribute("role", "button");
  node.setAttribute("aria-label", "添加 " + format.display_name + " 节点");
  node.dataset.format = format.name;

  const icon = document.createElement("span");
  icon.className = "tile-icon";
  icon.textContent = String(format.name || "?").charAt(0).toUpperCase();
  const style = CATEGORY_ICON[format.category];
  if (style && style.fill) {
    icon.style.background = categoryColor(format.category);
    icon.style.borderColor = categoryColor(format.category);
  }
  icon.style.color = style ? style.letter : "#000";

  const name = document.createElement("span");
  name.className = "tile-name";
  name.textContent = format.display_name;

  const ext = document.createElement("span");
  ext.className = "tile-ext";
  ext.textContent = "." + ((format.extensions && format.extensions[0]) || "");

  node.append(icon, name, ext);
  return node;
}

// ---- pointer gesture -------------------------------------------------------------

let gesture = null;
let swallowClick = false;

function graphArea() {
  return document.getElementById("graph-wrapper");
}

function insideArea(x, y) {
  const rect = graphArea().getBoundingClientRect();
  return x >= rect.left && x <= rect.right && y >= rect.top && y <= rect.bottom;
}

function onTilePointerDown(event) {
  if (event.button !== undefined && event.button !== 0 && event.button !== -1) return;
  const target = event.currentTarget;
  gesture = {
    format: target.dataset.format,
    startX: event.clientX,
    startY: event.clientY,
    lastX: event.clientX,
    lastY: event.clientY,
    dragged: false,
    done: false,
  };
  try {
    target.setPointerCapture(event.pointerId);
  } catch {
    // a synthetic pointer cannot always be captured; the document listeners still see it
  }
}

function onDocumentPointerDown(event) {
  if (gesture && !(event.target instanceof Element && event.target.closest(".node-tile"))) gesture = null;
}

function onDocumentPointerMove(event) {
  if (!gesture) return;
  gesture.lastX = event.clientX;
  gesture.lastY = event.clientY;
  if (Math.hypot(event.clientX - gesture.startX, event.clientY - gesture.startY) > DRAG_THRESHOLD) gesture.dragged = true;
}

function onDocumentPointerUp(event) {
  if (!gesture) return;
  const current = gesture;
  gesture = null;
  current.lastX = event.clientX;
  current.lastY = event.clientY;
  if (!current.dragged || current.done) return;
  current.done = true;
  swallowClick = true;
  setTimeout(() => {
    swallowClick = false;
  }, 0);
  if (insideArea(current.lastX, current.lastY)) {
    const rect = graphArea().getBoundingClientRect();
    addNode(current.format, current.lastX - rect.left, current.lastY - rect.top);
  }
}

function onDocumentPointerCancel() {
  gesture = null;
}

function onTileClick(event) {
  if (swallowClick) {
    swallowClick = false;
    return;
  }
  addNodeAutomatically(event.currentTarget.dataset.format);
}

function onTileKey(event) {
  if (event.key === "Enter" || event.key === " ") {
    event.preventDefault();
    addNodeAutomatically(event.currentTarget.dataset.format);
  }
}

// ---- native drag and drop ----------------------------------------------------------

// A format named by a drag's data. A drag of files is not one: its text is an address.
function droppedFormat(dataTransfer) {
  if (!dataTransfer) return "";
  const types = isFileDrag(dataTransfer) ? ["application/x-vaxo-format", "format"] : ["application/x-vaxo-format", "format", "text/plain"];
  for (const type of types) {
    const value = dataTransfer.getData(type);
    if (value) return value;
  }
  return "";
}

let documentListenersInstalled = false;

function installDocumentListeners() {
  if (documentListenersInstalled) return;
  documentListenersInstalled = true;
  document.addEventListener("pointerdown", onDocumentPointerDown, true);
  document.addEventListener("pointermove", onDocumentPointerMove, true);
  document.addEventListener("pointerup", onDocumentPointerUp, true);
  document.addEventListener("pointercancel", onDocumentPointerCancel, true);
  const area = graphArea();
  area.addEventListener(
    "dragover",
    (event) => {
      event.preventDefault();
      if (event.dataTransfer) event.dataTransfer.dropEffect = "copy";
    },
    true,
  );
  area.addEventListener(
    "drop",
    (event) => {
      const rect = area.getBoundingClientRect();
      const x = event.clientX - rect.left;
      const y = event.clientY - rect.top;
      const format = droppedFormat(event.dataTransfer);
      if (format) {
        event.preventDefault();
        event.stopPropagation();
        addNode(format, x, y);
      } else if (isFileDrag(event.dataTransfer)) {
        event.preventDefault();
        event.stopPropagation();
        dropFilesOnCanvas(event.dataTransfer, x, y);
      }
    },
    true,
  );
}

export function buildSidebar() {
  const inputs = document.getElementById("input-formats");
  const outputs = document.getElementById("output-formats");
  const sorted = sortFormats(page.FORMATS);
  const lists = [
    [inputs, sorted.filter((f) => hasCapability(f, "read"))],
    [outputs, sorted.filter((f) => hasCapability(f, "write"))],
  ];
  for (const [list, formats] of lists) {
    if (!list) continue;
    list.replaceChildren();
    for (const format of formats) {
      const node = tile(format);
      node.addEventListener("pointerdown", onTilePointerDown);
      node.addEventListener("click", onTileClick);
      node.addEventListener("keydown", onTileKey);
      list.appendChild(node);
    }
  }
  installDocumentListeners();
}
