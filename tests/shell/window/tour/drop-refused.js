// The zone's node again: a file of another kind dragged onto its input zone; answers its place.
const node = window.__probeZoneNode;
CANVAS.processNodeSelected(node);
const zone = await until(() => document.querySelector("#panel .drop-zone"));
check(zone && zone.textContent.includes("model drop.obj"), "the zone does not show its input");
return answer("drag " + centre(zone).join(" ") + " " + fileUrl("@DROP_WRONG_FILE@"));
