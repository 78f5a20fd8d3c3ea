// Starts a conversion whose engine blocks, and waits until it runs.
const invoke = window.__VAXO_SHELL__.core.invoke;
const job = await invoke("submit_conversion", { request: { input: "@INPUT@", to: "glb" } });
let now = job;
for (let i = 0; i < 400 && now.status !== "running"; i++) {
  await new Promise((resolve) => setTimeout(resolve, 25));
  now = await invoke("get_job", { jobId: job.job_id });
}
return now.status === "running" ? "OK running " + job.job_id : "FAIL " + JSON.stringify(now);
