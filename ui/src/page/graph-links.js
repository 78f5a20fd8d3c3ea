// Links are checked against the catalogue's conversion directions.

import { page } from "./state.js";
import { log } from "./log.js";
import { isWriter } from "./graph-nodes.js";

export function isPathValid(srcFmt, dstFmt) {
  return page.EDGES.some((edge) => edge.from === srcFmt && edge.to === dstFmt);
}

// One intermediate format for a pair without a direct direction, looking one hop only.
export function findVia(src, dst) {
  for (const edge of page.EDGES) {
    if (edge.from === src && isPathValid(edge.to, dst)) return [edge.to];
  }
  return null;
}

function displayName(node) {
  return (node.format && node.format.display_name) || node.title || "";
}

export function validateConnections() {
  const graph = page.GRAPH;
  if (!graph) return;
  for (const id of Object.keys(graph.links)) {
    const link = graph.links[id];
    if (!link) continue;
    const origin = graph.getNodeById(link.origin_id);
    const target = graph.getNodeById(link.target_id);
    if (!origin || !target || !origin.format || !target.format) continue;
    if (isPathValid(origin.format.name, target.format.name)) continue;
    const via = findVia(origin.format.name, target.format.name);
    let message = "✗ " + displayName(origin) + " → " + displayName(target) + " 不可直连";
    if (via) message += "（建议中转: " + via.join(" → ") + "）";
    log("err", message);
    graph.removeLink(link.id);
  }
  for (const node of graph._nodes) {
    if (!isWriter(node)) continue;
    const linked = (node.inputs || []).filter((input) => input.link != null).length;
    if (linked === 0) continue;
    const name = node.title || (node.format && node.format.display_name) || "输出";
    log("info", "连线更新：" + name + " 已接收 " + linked + " 个来源");
  }
}
