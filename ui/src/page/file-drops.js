// Files dropped from the file manager: on the inspector's input zone they become that
// node's input; on the canvas, the input of the reader node under the pointer, else of a
// new node of the format that reads the file's extension. The bridge reads the paths.

import { hasCapability, page } from "./state.js";
import { log } from "./log.js";
import { addNode } from "./graph-insert.js";

function fileDrop() {
  return globalThis.VAXOFileDrop || null;
}

export function isFileDrag(dataTransfer) {
  const drop = fileDrop();
  return Boolean(drop && drop.isFileDrag(dataTransfer));
}

function lastSegment(path) {
  return String(path).split(/[\\/]/).filter(Boolean).pop() || String(path);
}

function extensionOf(path) {
  const name = lastSegment(path);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}

// The readable format whose extensions include the file's, in catalogue order.
export function formatForFile(path) {
  const extension = extensionOf(path);
  if (!extension) return null;
  return (
    page.FORMATS.find(
      (format) =>
        hasCapability(format, "read") &&
        (format.extensions || []).some((e) => String(e).toLowerCase() === extension),
    ) || null
  );
}

async function droppedPaths(dataTransfer) {
  const drop = fileDrop();
  return drop ? drop.paths(dataTransfer) : [];
}

// The input zone of a reader node's inspector. Every drag over the zone or any of its children is
// taken, on entering as on moving: an engine that follows the standard sends the rest of a drag
// whose entering was not taken to the body, and the window may name a drag's files only once its
// data has come, after the first moves. What is dropped is judged on the drop, and a refusal says why.
export const REFUSED_DROP = "✗ 拖入的内容不是本机文件，未设为输入";

export function acceptFileDropsOn(zone, node) {
  const take = (event) => {
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = "copy";
    zone.classList.add("drag-over");
  };
  zone.addEventListener("dragenter", take);
  zone.addEventListener("dragover", take);
  zone.addEventListener("dragleave", (event) => {
    if (!(event.relatedTarget instanceof Node && zone.contains(event.relatedTarget))) zone.classList.remove("drag-over");
  });
  zone.addEventListener("drop", async (event) => {
    event.preventDefault();
    event.stopPropagation();
    zone.classList.remove("drag-over");
    const [path] = fileDrop() ? await droppedPaths(event.dataTransfer) : [];
    if (!path) {
      log("err", REFUSED_DROP);
      return;
    }
    await fileDrop().use(node, path);
  });
}

function readerNodeAt(x, y) {
  const canvas = page.CANVAS;
  const ds = canvas.ds;
  const node = page.GRAPH.getNodeOnPos(x / ds.scale - ds.offset[0], y / ds.scale - ds.offset[1]);
  return node && node.format && hasCapability(node.format, "read") ? node : null;
}

// (x, y) in pixels of the graph area.
export async function dropFilesOnCanvas(dataTransfer, x, y) {
  const [path] = await droppedPaths(dataTransfer);
  if (!path) return;
  let node = readerNodeAt(x, y);
  if (!node) {
    const format = formatForFile(path);
    if (!format) {
      log("err", "✗ 无法识别的输入格式: " + lastSegment(path));
      return;
    }
    node = addNode(format.name, x, y);
    if (!node) return;
  }
  await fileDrop().use(node, path);
}
