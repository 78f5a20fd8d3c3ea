// The test host (tests/host) with the stand-in engine: found in the build trees or named by the environment.
import { spawn } from "node:child_process";
import { existsSync, readdirSync } from "node:fs";
import { mkdtemp } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { REPO } from "./viewer-page.mjs";

function buildDirs() {
  return readdirSync(REPO, { withFileTypes: true })
    .filter((e) => e.isDirectory() && e.name.startsWith("build"))
    .map((e) => path.join(REPO, e.name))
    .sort((a, b) => (path.basename(a) === "build" ? -1 : path.basename(b) === "build" ? 1 : a.localeCompare(b)));
}

function firstExisting(envNames, relatives) {
  const named = envNames.map((name) => process.env[name]).find(Boolean);
  if (named) return existsSync(named) ? named : null;
  for (const dir of buildDirs()) {
    for (const rel of relatives) {
      const candidate = path.join(dir, rel);
      if (existsSync(candidate)) return candidate;
    }
  }
  return null;
}

export function findTestHost() {
  return firstExisting(["VAXO_TEST_HOST"], ["bin/vaxo-test-host", "tests/host/vaxo-test-host"]);
}

export function findEngine() {
  return firstExisting(["VAXO_ENGINE", "VAXO_CLI_BIN"], ["share/redovovaziviz-desktop/engine/vaxo-cli"]);
}

export function hostMissing() {
  if (!findTestHost()) return "vaxo-test-host not built (set VAXO_TEST_HOST or build it in a build*/ tree)";
  if (!findEngine()) return "stand-in engine vaxo-cli not built (set VAXO_ENGINE or build it in a build*/ tree)";
  return false;
}

// Starts the host in a private data and temporary directory; resolves once it prints its listening line.
export async function startTestHost() {
  const home = await mkdtemp(path.join(os.tmpdir(), "vaxo-viewer-host-"));
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, "data"),
    TMPDIR: home,
    VAXO_CLI_BIN: findEngine(),
    VAXO_AUTH_BROKER_URL: "http://127.0.0.1:9/",
  };
  const child = spawn(findTestHost(), [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const { origin, token } = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("test host did not start: " + stderr)), 20_000);
    child.on("exit", (code) => reject(new Error("test host exited with " + code + ": " + stderr)));
    child.stdout.on("data", (d) => {
      out += d;
      const m = /listening (http:\/\/127\.0\.0\.1:\d+) (\S+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve({ origin: m[1], token: m[2] });
      }
    });
  });

  async function invoke(command, args = {}) {
    const res = await fetch(origin + "/__invoke/" + command, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Test-Token": token },
      body: JSON.stringify(args),
    });
    const body = await res.json();
    if (res.status !== 200) throw new Error(command + " failed: " + body);
    return body;
  }

  return {
    origin,
    home,
    invoke,
    stop() {
      if (child.exitCode !== null) return Promise.resolve();
      return new Promise((resolve) => {
        child.once("exit", resolve);
        child.kill("SIGTERM");
      });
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
