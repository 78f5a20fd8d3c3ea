// As many notches away from the screen zoomed back out to where the view was.
const w = window.__probeWheel;
await until(() => Math.abs(CANVAS.ds.scale / w.scale - 1) < 1e-6, 3000);
const ds = CANVAS.ds;
check(Math.abs(ds.scale / w.scale - 1) < 1e-6, "zoom " + w.scale + " -> " + ds.scale + " after wheel events " + w.events.join(" "));
const under = [w.x / ds.scale - ds.offset[0], w.y / ds.scale - ds.offset[1]];
check(Math.hypot(under[0] - w.graph[0], under[1] - w.graph[1]) * ds.scale < 1, "the point under the pointer moved from " + w.graph + " to " + under);
return answer();
