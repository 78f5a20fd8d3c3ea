// A free place of the canvas (no node, nothing over it) to turn the wheel over; the zoom and the
// graph point under that place are kept for the checks.
const area = document.getElementById("graph-wrapper").getBoundingClientRect();
const canvas = document.getElementById("graphCanvas");
const ds = CANVAS.ds;
const graphAt = ([x, y]) => [x / ds.scale - ds.offset[0], y / ds.scale - ds.offset[1]];
const free = ([x, y]) => document.elementFromPoint(area.left + x, area.top + y) === canvas && !GRAPH.getNodeOnPos(...graphAt([x, y]));
const places = [];
for (const fy of [0.5, 0.35, 0.65, 0.2, 0.8]) for (const fx of [0.5, 0.35, 0.65, 0.2, 0.8]) places.push([area.width * fx, area.height * fy]);
const place = places.find(free);
check(place, "no free place on the canvas");
const [x, y] = (place || [0, 0]).map(Math.round);
window.__probeWheel = { x, y, scale: ds.scale, graph: graphAt([x, y]), events: [] };
if (!window.__probeWheelHeard) {
  window.__probeWheelHeard = true;
  canvas.addEventListener("wheel", (event) => window.__probeWheel.events.push(event.deltaY + "/" + event.deltaMode));
}
return answer("wheel " + Math.round(area.left + x) + " " + Math.round(area.top + y));
