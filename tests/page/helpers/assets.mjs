// The page assets built once per test process from the current sources (ui/build.mjs).
import { rmSync } from "node:fs";
import { mkdtemp } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "..");
export const ARTIFACTS = process.env.VAXO_TEST_ARTIFACTS || path.join(REPO, "tests", "artifacts-out");

let built = null;

export function buildAssetsOnce() {
  if (!built) {
    built = (async () => {
      const { buildAssets } = await import(pathToFileURL(path.join(REPO, "ui", "build.mjs")).href);
      const outdir = await mkdtemp(path.join(os.tmpdir(), "vaxo-page-assets-"));
      // Gone with the test process, also where TMPDIR is not a scratch folder of the test run.
      process.once("exit", () => rmSync(outdir, { recursive: true, force: true }));
      return buildAssets(outdir);
    })();
  }
  return built;
}
