// The test host (tests/host) with the stand-in engine, in private data and temporary
// directories. Paths: VAXO_TEST_HOST and VAXO_ENGINE, else the first build*/ tree that has them.
import { spawn } from "node:child_process";
import { existsSync, readdirSync } from "node:fs";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { REPO } from "./assets.mjs";

const PAGE_TESTS = path.join(REPO, "tests", "page");

const HOST_IN_TREE = ["bin/vaxo-test-host", "tests/host/vaxo-test-host"];
const ENGINE_IN_TREE = "share/redovovaziviz-desktop/engine/vaxo-cli";

// The first build*/ tree (build/ before the others, then by name) holding both programs, so that the two
// come from one build; build/ when none does.
function buildTree() {
  const trees = readdirSync(REPO, { withFileTypes: true })
    .filter((e) => e.isDirectory() && e.name.startsWith("build"))
    .map((e) => e.name)
    .sort((a, b) => (a === "build" ? -1 : b === "build" ? 1 : a.localeCompare(b)))
    .map((name) => path.join(REPO, name));
  const complete = (dir) =>
    existsSync(path.join(dir, ENGINE_IN_TREE)) && HOST_IN_TREE.some((rel) => existsSync(path.join(dir, rel)));
  return trees.find(complete) ?? path.join(REPO, "build");
}

export function testHostPath() {
  if (process.env.VAXO_TEST_HOST) return path.resolve(PAGE_TESTS, process.env.VAXO_TEST_HOST);
  const tree = buildTree();
  return HOST_IN_TREE.map((rel) => path.join(tree, rel)).find((p) => existsSync(p)) ?? path.join(tree, HOST_IN_TREE[0]);
}

export function enginePath() {
  const named = process.env.VAXO_ENGINE || process.env.VAXO_CLI_BIN;
  return named ? path.resolve(REPO, named) : path.join(buildTree(), ENGINE_IN_TREE);
}

// A reason to skip, or false when both programs are there.
export function hostMissing({ engine = true } = {}) {
  if (!existsSync(testHostPath())) return "test host not built: " + testHostPath() + " (set VAXO_TEST_HOST)";
  if (engine && !existsSync(enginePath())) return "stand-in engine not built: " + enginePath() + " (set VAXO_ENGINE)";
  return false;
}

export async function startTestHost({ engine = enginePath(), env: extraEnv = {} } = {}) {
  const home = await mkdtemp(path.join(os.tmpdir(), "vaxo-page-host-"));
  await mkdir(path.join(home, "data"), { recursive: true });
  await mkdir(path.join(home, "tmp"), { recursive: true });
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, "data"),
    TMPDIR: path.join(home, "tmp"),
    VAXO_CLI_BIN: engine,
    VAXO_AUTH_BROKER_URL: "http://127.0.0.1:9/",
    ...extraEnv,
  };
  const child = spawn(testHostPath(), [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (chunk) => {
    stderr += chunk;
  });
  const { origin, token } = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("test host did not start: " + stderr)), 30_000);
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`test host exited with ${code}: ${stderr}`));
    });
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const match = /listening (http:\/\/127\.0\.0\.1:\d+) (\S+)/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolve({ origin: match[1], token: match[2] });
      }
    });
  });

  async function post(route, body) {
    return fetch(origin + route, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Test-Token": token },
      body: JSON.stringify(body),
    });
  }

  return {
    origin,
    token,
    home,
    stderr: () => stderr,
    async invoke(command, args = {}) {
      const res = await post("/__invoke/" + command, args);
      const body = await res.json();
      if (res.status !== 200) throw new Error(typeof body === "string" ? body : JSON.stringify(body));
      return body;
    },
    // Queues the next picker answers: paths, or null for a cancelled dialog.
    async queuePicker(answers) {
      const res = await post("/__picker", answers);
      if (res.status !== 200) throw new Error("picker queue refused: " + (await res.text()));
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        await new Promise((resolve) => {
          child.once("exit", resolve);
          child.kill("SIGTERM");
          setTimeout(() => child.kill("SIGKILL"), 5000).unref();
        });
      }
      await rm(home, { recursive: true, force: true });
    },
  };
}

// Submits a conversion and waits until the job ends.
export async function convert(host, request, timeoutMs = 120_000) {
  let job = await host.invoke("submit_conversion", { request });
  const started = Date.now();
  while (!["ready", "succeeded", "failed", "cancelled", "interrupted"].includes(job.status)) {
    if (Date.now() - started > timeoutMs) throw new Error("conversion did not end: " + JSON.stringify(job));
    await new Promise((r) => setTimeout(r, 200));
    job = await host.invoke("get_job", { jobId: job.job_id });
  }
  return job;
}
