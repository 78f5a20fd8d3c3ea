// Three notches towards the screen zoomed in around the pointer: the graph point under it stayed.
const w = window.__probeWheel;
await until(() => CANVAS.ds.scale > w.scale * 1.3, 3000);
const ds = CANVAS.ds;
check(ds.scale > w.scale * 1.3 && ds.scale <= 10, "zoom " + w.scale + " -> " + ds.scale + " after wheel events " + w.events.join(" "));
const under = [w.x / ds.scale - ds.offset[0], w.y / ds.scale - ds.offset[1]];
check(Math.hypot(under[0] - w.graph[0], under[1] - w.graph[1]) * ds.scale < 1, "the point under the pointer moved from " + w.graph + " to " + under);
w.events = [];
return answer("wheel " + Math.round(document.getElementById("graph-wrapper").getBoundingClientRect().left + w.x) + " " +
  Math.round(document.getElementById("graph-wrapper").getBoundingClientRect().top + w.y));
