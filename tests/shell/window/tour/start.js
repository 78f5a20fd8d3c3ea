// The page as it opens at 1280×820; then a real result in the preview pane, whose own controls
// leave the viewer's toolbar free. Answers the place of "↗ 弹出".
await until(() => window.CANVAS && document.getElementById("desktop-engine-state").textContent !== "正在检查引擎");
check(innerWidth === 1280 && innerHeight === 820, "page size " + innerWidth + "x" + innerHeight);
check(document.getElementById("desktop-engine-state").textContent === "C++ 引擎已就绪", "engine badge");
const header = unreachable(HEADER_CONTROLS, "#header");
check(header.length === 0, "header controls out of reach: " + header);

const invoke = window.__VAXO_SHELL__.core.invoke;
let job = await invoke("submit_conversion", { request: { input: "@MODEL@", to: "glb" } });
for (let i = 0; i < 600 && !["ready", "failed", "cancelled", "interrupted"].includes(job.status); i++) {
  await new Promise((resolve) => setTimeout(resolve, 100));
  job = await invoke("get_job", { jobId: job.job_id });
}
check(job.status === "ready", "the conversion ended " + job.status + ": " + job.stderr);
openPreview("./preview/index.html?job=" + encodeURIComponent(job.job_id) + "&format=glb");
const frame = document.getElementById("preview-iframe");
// The pane's height is animated: its controls have their place once the height holds still.
let lastHeight = -1;
await until(() => {
  const height = document.getElementById("preview-pane").getBoundingClientRect().height;
  const still = height === lastHeight;
  lastHeight = height;
  return height > 150 && still;
});
const viewer = await until(() => frame.contentWindow && frame.contentWindow.__vaxoPreview);
const outcome = viewer ? await viewer.finished : { ok: false, message: "the viewer did not start" };
check(outcome.ok, "the viewer shows no result: " + JSON.stringify(outcome));

const pane = unreachable("#preview-pane .preview-label, #preview-pane button", "#preview-pane");
check(pane.length === 0, "preview pane controls out of reach: " + pane);
const inner = frame.contentDocument;
const offset = frame.getBoundingClientRect();
for (const id of ["title", "status", "reset-view"]) {
  const [x, y] = centre(inner.getElementById(id));
  check(document.elementFromPoint(offset.left + x, offset.top + y) === frame, "the viewer's " + id + " is covered");
}
check(unreachable("#title, #status, #reset-view", null, inner, frame.contentWindow).length === 0, "viewer toolbar out of reach");
const popout = [...document.querySelectorAll("#preview-pane button")].find((b) => b.textContent === "↗ 弹出");
return answer("click " + centre(popout).join(" "));
