// A new OBJ reader node, chosen, shows its input zone; answers the zone's place and a file to drop.
const node = addNode("obj", 120, 120);
check(node, "no obj node");
window.__probeZoneNode = node;
CANVAS.processNodeSelected(node);
const zone = await until(() => document.querySelector("#panel .drop-zone"));
check(zone && zone.textContent.includes("点击或拖入文件"), "no empty input zone");
// Dropped on the line of extensions: the drag enters the zone over one of its children.
return answer("drag " + centre(zone.querySelector(".zone-sub")).join(" ") + " " + fileUrl("@DROP_ZONE_FILE@"));
