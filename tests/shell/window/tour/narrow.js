// At the minimum size every header control, the preview pane's controls and the log stay in reach.
await until(() => innerWidth === 980 && innerHeight === 640, 5000);
check(innerWidth === 980 && innerHeight === 640, "page size " + innerWidth + "x" + innerHeight);
await new Promise((resolve) => setTimeout(resolve, 500));
const header = unreachable(HEADER_CONTROLS, "#header");
check(header.length === 0, "header controls out of reach: " + header);
const pane = unreachable("#preview-pane .preview-label, #preview-pane button", "#preview-pane");
check(pane.length === 0, "preview pane controls out of reach: " + pane);
const area = document.getElementById("graph-wrapper").getBoundingClientRect();
const log = document.getElementById("log").getBoundingClientRect();
check(log.left >= area.left && log.right <= area.right, "the log overhangs the graph column");
check(document.getElementById("preview-pane").classList.contains("show"), "the preview pane was closed");
const covered = coveredNodes();
check(covered.length === 0, "nodes covered: " + covered);
return answer();
