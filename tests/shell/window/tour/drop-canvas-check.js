// The file dropped on empty canvas is the input of a new node of the format that reads it.
const added = await until(() => GRAPH._nodes.find((n) => n.fileId === "@DROP_CANVAS_FILE@"), 8000);
check(added && added.format.name === "obj", "no obj node for the dropped file");
check(GRAPH._nodes.length === window.__probeNodesBefore + 1, "nodes " + GRAPH._nodes.length);
check(added && String(added.agentScopeId).startsWith("scope-"), "no scope for the file dropped on the canvas");
// With the preview pane still open, the log leaves every node of the canvas in reach.
check(document.getElementById("preview-pane").classList.contains("show"), "the preview pane was closed");
const covered = coveredNodes();
check(covered.length === 0, "nodes covered: " + covered);
return answer();
