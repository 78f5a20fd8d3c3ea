// The test host (tests/host) with the stand-in engine, in private data and temporary
// directories. Paths: VAXO_TEST_HOST and VAXO_ENGINE, else the default build tree.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { REPO } from "./assets.mjs";

const PAGE_TESTS = path.join(REPO, "tests", "page");

export function testHostPath() {
  return path.resolve(PAGE_TESTS, process.env.VAXO_TEST_HOST || "../../build/bin/vaxo-test-host");
}

export function enginePath() {
  return path.resolve(REPO, process.env.VAXO_ENGINE || "build/share/redovovaziviz-desktop/engine/vaxo-cli");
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
