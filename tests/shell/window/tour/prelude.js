// Helpers every tour script starts with (the tour's scripts are this file followed by one step).
const failures = [];
const check = (ok, what) => {
  if (!ok) failures.push(what);
};
// Waits until test() answers something true (polled every 50 ms), at most ms; answers its last answer.
const until = async (test, ms = 15000) => {
  const end = Date.now() + ms;
  for (;;) {
    const value = test();
    if (value || Date.now() > end) return value;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
};
// The elements that are off screen, outside their clip, or not what a click at their centre reaches.
const unreachable = (selector, clipSelector, doc = document, view = window) => {
  const clip = clipSelector ? doc.querySelector(clipSelector).getBoundingClientRect() : null;
  return [...doc.querySelectorAll(selector)]
    .filter((el) => {
      const r = el.getBoundingClientRect();
      const inside = (b) => r.left >= b.left - 0.5 && r.right <= b.right + 0.5 && r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5;
      const hit = doc.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      const onScreen = r.width > 0 && inside({ left: 0, top: 0, right: view.innerWidth, bottom: view.innerHeight });
      return !onScreen || (clip && !inside(clip)) || !hit || !(hit === el || el.contains(hit));
    })
    .map((el) => el.id || el.textContent.trim().slice(0, 20));
};
const HEADER_CONTROLS =
  "#zephel-connection-state, #zephel-agent-button, .brand-title, #login-btn:not([hidden]), #register-btn:not([hidden]), " +
  "#user-info:not([hidden]) button, #header > button, #desktop-engine-state";
const centre = (el) => {
  const r = el.getBoundingClientRect();
  return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
};
const fileUrl = (path) => "file://" + path.split("/").map(encodeURIComponent).join("/");
const answer = (then) => (failures.length ? "FAIL " + JSON.stringify(failures) : "OK" + (then ? " " + then : ""));
// What the user must reach on each node of the canvas (the middle of its title row, where it is
// taken, and its slots, where links start and end) that something else covers, inside the graph area.
const coveredNodes = () => {
  const area = document.getElementById("graph-wrapper").getBoundingClientRect();
  const canvas = document.getElementById("graphCanvas");
  const ds = CANVAS.ds;
  const out = [];
  for (const node of GRAPH._nodes) {
    const places = [["title", [node.pos[0] + node.size[0] / 2, node.pos[1] + 18]]];
    (node.inputs || []).forEach((_, i) => places.push(["input " + (i + 1), node.getConnectionPos(true, i)]));
    (node.outputs || []).forEach((_, i) => places.push(["output " + (i + 1), node.getConnectionPos(false, i)]));
    for (const [name, [gx, gy]] of places) {
      const px = area.left + (gx + ds.offset[0]) * ds.scale;
      const py = area.top + (gy + ds.offset[1]) * ds.scale;
      if (px < area.left || px > area.right || py < area.top || py > area.bottom) continue;
      const hit = document.elementFromPoint(px, py);
      if (hit !== canvas) out.push(node.title + " " + name + " under " + (hit && (hit.id || hit.className)));
    }
  }
  return out;
};
