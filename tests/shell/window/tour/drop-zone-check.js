// The dropped file is the node's input, as a picked one, with a scope for it; answers an empty
// place of the canvas and the next file to drop.
const node = window.__probeZoneNode;
await until(() => node.fileId, 8000);
check(node.fileId === "@DROP_ZONE_FILE@", "zone input " + node.fileId);
check(node.params.__server_path === "@DROP_ZONE_FILE@" && node.statusText === "已选择本地输入", "zone input fields");
check(String(node.agentScopeId).startsWith("scope-"), "no scope for the dropped file: " + node.agentScopeId);
const lines = [...document.querySelectorAll("#log-content > div")].map((d) => d.textContent);
check(lines.some((l) => l.endsWith("已选择: model drop.obj")), "no log line for the dropped file");
check(!lines.some((l) => l.includes("无法创建节点")), "a node was asked for by the file's address");
// An empty place of the canvas: no node there, and clear of the log.
const area = document.getElementById("graph-wrapper").getBoundingClientRect();
const log = document.getElementById("log").getBoundingClientRect();
const ds = CANVAS.ds;
// The new node's box (110 left of and 30 above the drop) stays clear of the log, as a user drops
// into space that is free.
const free = ([x, y]) => {
  const [left, top] = [area.left + x - 110, area.top + y - 30];
  const underLog = left < log.right + 10 && left + 240 > log.left - 10 && top + 148 > log.top - 10;
  return !underLog && !GRAPH.getNodeOnPos(x / ds.scale - ds.offset[0], y / ds.scale - ds.offset[1]);
};
const places = [];
for (const fy of [0.85, 0.7, 0.55, 0.4, 0.25, 0.15]) for (const fx of [0.6, 0.45, 0.75, 0.3, 0.82]) places.push([area.width * fx, area.height * fy]);
const place = places.find(free);
check(place, "no empty place on the canvas");
const [x, y] = place || [0, 0];
window.__probeNodesBefore = GRAPH._nodes.length;
return answer("drag " + Math.round(area.left + x) + " " + Math.round(area.top + y) + " " + fileUrl("@DROP_CANVAS_FILE@"));
