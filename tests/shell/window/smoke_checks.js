// Body of an async function run in the application's page once it has loaded.
const failures = [];
const check = (ok, what) => {
  if (!ok) failures.push(what);
};
const at = window.__probeAtStart || {};
check(at.invoke === "function", "invoke missing at document start: " + JSON.stringify(at));
check(at.internals === "function", "internal invoke missing at document start");
check(at.pageScripts === 0, "page scripts were parsed before the start script: " + at.pageScripts);
const shell = window.__VAXO_SHELL__;
check(
  Object.isFrozen(shell) && Object.isFrozen(shell.core) && Object.isFrozen(window.__VAXO_SHELL_INTERNALS__),
  "the invoke interfaces are not frozen",
);
const invoke = shell.core.invoke;

try {
  await invoke("no_such_command", {});
  failures.push("an unknown command resolved");
} catch (error) {
  check(typeof error === "string" && error.includes("no_such_command"), "unknown command rejection: " + String(error));
}
try {
  await window.__VAXO_SHELL_INTERNALS__.invoke("get_job", {});
  failures.push("get_job without jobId resolved");
} catch (error) {
  check(
    typeof error === "string" && error.startsWith("invalid args `jobId` for command `get_job`"),
    "argument error: " + String(error),
  );
}

const job = await invoke("submit_conversion", { request: { input: "@INPUT@", to: "glb" } });
let now = job;
for (let i = 0; i < 400 && (now.status === "queued" || now.status === "running"); i++) {
  await new Promise((resolve) => setTimeout(resolve, 50));
  now = await invoke("get_job", { jobId: job.job_id });
}
check(now.status === "ready", "job did not become ready: " + JSON.stringify(now));

const response = await fetch("vaxo-preview://localhost/" + encodeURIComponent(job.job_id) + "/root");
check(response.status === 200, "preview status " + response.status);
check(response.headers.get("content-type") === "model/gltf-binary", "preview type " + response.headers.get("content-type"));
const bytes = new Uint8Array(await response.arrayBuffer());
check(bytes.length === 2048 && bytes[0] === 103, "preview body of " + bytes.length + " bytes");

let violation = null;
document.addEventListener("securitypolicyviolation", (event) => {
  violation = event.violatedDirective;
});
let crossOrigin = "allowed";
try {
  await fetch("http://127.0.0.1:9/outside");
} catch (error) {
  crossOrigin = "blocked";
}
await new Promise((resolve) => setTimeout(resolve, 200));
check(crossOrigin === "blocked" && String(violation).startsWith("connect-src"), "cross-origin fetch " + crossOrigin + ", violation " + violation);

const question = window.confirm("烟雾测试：继续吗？");
check(question instanceof Promise, "confirm did not answer a promise");
check((await question) === true, "confirm was not answered true");
check(window.alert("not shown") === undefined, "alert answered something");

const picked = await invoke("pick_output_path", {
  to: "glb",
  suggestedName: "smoke model",
  batch: false,
  suggestedPath: "@PICK_DIR@/earlier.glb",
});
check(picked === "@PICK_DIR@/picked.glb", "save dialog answered " + JSON.stringify(picked));

return failures.length ? "FAIL " + JSON.stringify(failures) : "OK";
