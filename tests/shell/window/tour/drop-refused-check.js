// The file of another kind was refused where it was dropped: the log and the toast say so, and the
// node keeps its input.
const line = "✗ 不是 Wavefront OBJ 文件（.obj），未设为输入: photo.tif";
const lines = () => [...document.querySelectorAll("#log-content > div")].map((d) => d.textContent);
await until(() => lines().some((l) => l.endsWith(line)), 8000);
check(lines().some((l) => l.endsWith(line)), "no refusal in the log: " + lines()[0]);
check(document.getElementById("status-toast").textContent === line, "no refusal in the toast");
check(window.__probeZoneNode.fileId === "@DROP_ZONE_FILE@", "the input changed to " + window.__probeZoneNode.fileId);
return answer();
