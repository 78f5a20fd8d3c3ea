// Choosing a graph node's input in the native dialog instead of an upload.

import { directoryInputs } from "./constants.js";
import { failureText, invokeCommand } from "./host.js";
import { canonicalFormat } from "./format-table.js";
import { lastSegment } from "./paths.js";
import { pageLog, pageRedraw } from "./page-hooks.js";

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

async function openScope(node, path) {
  try {
    const ticket = await invokeCommand("agent_scope_open", { path });
    node.agentScopeId = ticket ? ticket.scope_id : undefined;
    node.agentScopeExpiresAt = ticket ? ticket.expires_at : undefined;
  } catch (error) {
    pageLog("info", "Zephel 文件授权未建立: " + failureText(error));
  }
}

export async function chooseLocalInput(node) {
  if (!node || !node.format) return;
  try {
    const format = node.format;
    const path = await invokeCommand("pick_input_path", {
      directory: directoryInputs.includes(canonicalFormat(format.name)),
      extensions: Array.isArray(format.extensions) ? format.extensions.map(String) : [],
    });
    if (!path) return;
    await useLocalInput(node, path);
  } catch (error) {
    pageLog("err", failureText(error));
  }
}

// Makes a path the node's input, as a picked one: a dropped file takes the same road.
export async function useLocalInput(node, path) {
  if (!node || !node.format || typeof path !== "string" || !path) return;
  try {
    node.fileId = path;
    node.params = node.params || {};
    node.params.__server_path = path;
    node.fileName = lastSegment(path) || path;

    await openScope(node, path);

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
  } catch (error) {
    pageLog("err", failureText(error));
  }
}
