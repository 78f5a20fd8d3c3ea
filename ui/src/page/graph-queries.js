// Questions about the graph a sink's run and its inspector both ask: what feeds a node, and
// whether an input node has what a run needs.

import { page } from "./state.js";

export function findUpstreamInputs(outputNode) {
  const graph = page.GRAPH;
  if (!outputNode || !graph) return [];
  const sources = [];
  for (const input of outputNode.inputs || []) {
    if (input.link == null) continue;
    const link = graph.links[input.link];
    if (!link) continue;
    const origin = graph.getNodeById(link.origin_id);
    if (origin) sources.push(origin);
  }
  return sources;
}

export function inputNodeReady(node) {
  if (!node) return false;
  if (node.format && node.format.name === "osgb") {
    const path = node.params ? node.params.__server_path : "";
    return path !== undefined && path !== null && path !== "";
  }
  return Boolean(node.fileId);
}
