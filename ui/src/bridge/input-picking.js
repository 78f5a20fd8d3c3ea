// Choosing a graph node's input in the native dialog instead of an upload.

import { directoryInputs } from "./constants.js";
import { failureText, invokeCommand } from "./host.js";
import { canonicalFormat } from "./format-table.js";
import { lastSegment } from "./paths.js";
import { pageLog, pageRedraw, pageToast } from "./page-hooks.js";
import { agentSessionLive } from "./agent-controls.js";

function downstreamNode(node) {
  const graph = node.graph || globalThis.GRAPH;
  const output = node.outputs && node.outputs[0];
  const linkId = output && Array.isArray(output.links) ? output.links[0] : undefined;
  if (!graph || linkId === undefined || linkId === null) return null;
  const link = graph.links ? graph.links[linkId] : null;
  if (!link) return null;
  return graph.getNodeById(link.target_id) || null;
}

function drawInspector(node) {
  if (typeof globalThis.renderPanel === "function") globalThis.renderPanel(node);
}

function isDirectoryFormat(format) {
  return directoryInputs.includes(canonicalFormat(format.name));
}

function formatExtensions(format) {
  return Array.isArray(format.extensions) ? format.extensions.map(String) : [];
}

// What is wrong with the kind of a path for a format, or "": a file format takes only its own
// extensions, as its picker's filter does; a folder format takes any folder.
function wrongKind(format, path) {
  const extensions = formatExtensions(format).map((e) => e.toLowerCase());
  if (isDirectoryFormat(format) || extensions.length === 0) return "";
  const name = lastSegment(path);
  const dot = name.lastIndexOf(".");
  if (dot > 0 && extensions.includes(name.slice(dot + 1).toLowerCase())) return "";
  return "不是 " + (format.display_name || format.name) + " 文件（" + extensions.map((e) => "." + e).join(" / ") + "）";
}

// The scope an agent may later name the input by. Opening it also tells whether the path can be
// read at all: the host fails to inspect a path that is not there.
const UNINSPECTED = "inspect scope path: ";

async function openScope(path) {
  try {
    const ticket = await invokeCommand("agent_scope_open", { path });
    return { ticket: ticket || null, failure: "" };
  } catch (error) {
    return { ticket: null, failure: failureText(error) };
  }
}

function unreadable(failure) {
  if (!failure.startsWith(UNINSPECTED)) return "";
  return /No such file or directory|Not a directory/.test(failure) ? "找不到该文件" : "无法读取该文件";
}

function refuse(why, what) {
  const line = "✗ " + why + "，未设为输入: " + what;
  pageLog("err", line);
  pageToast("err", line);
}

export async function chooseLocalInput(node) {
  if (!node || !node.format) return;
  try {
    const format = node.format;
    const path = await invokeCommand("pick_input_path", {
      directory: isDirectoryFormat(format),
      extensions: formatExtensions(format),
    });
    if (!path) return;
    await useLocalInput(node, path);
  } catch (error) {
    pageLog("err", failureText(error));
  }
}

// Makes a path the node's input, as a picked one: a dropped file takes the same road. A path of
// another kind than the node's format, or one that cannot be read, is refused here and the node
// keeps its input. The scope's own failure concerns only an agent, and is shown only while one
// is connected. Answers whether the path was taken.
export async function useLocalInput(node, path) {
  if (!node || !node.format || typeof path !== "string" || !path) return false;
  try {
    const kind = wrongKind(node.format, path);
    if (kind) {
      refuse(kind, lastSegment(path) || path);
      return false;
    }
    const scope = await openScope(path);
    const missing = unreadable(scope.failure);
    if (missing) {
      refuse(missing, path);
      return false;
    }
    node.fileId = path;
    node.params = node.params || {};
    node.params.__server_path = path;
    node.fileName = lastSegment(path) || path;
    node.agentScopeId = scope.ticket ? scope.ticket.scope_id : undefined;
    node.agentScopeExpiresAt = scope.ticket ? scope.ticket.expires_at : undefined;
    if (scope.failure && agentSessionLive()) pageLog("info", "Zephel 文件授权未建立: " + scope.failure);

    node.statusText = "已选择本地输入";
    pageRedraw();
    pageLog("ok", "已选择: " + node.fileName);

    const target = downstreamNode(node);
    if (target) {
      const canvas = globalThis.CANVAS;
      if (canvas && typeof canvas.selectNode === "function") canvas.selectNode(target);
      globalThis.SELECTED_NODE = target;
      drawInspector(target);
    } else if (globalThis.SELECTED_NODE === node) {
      drawInspector(node);
    }
    return true;
  } catch (error) {
    pageLog("err", failureText(error));
    return false;
  }
}
