// A node bench's scratch folder under TMPDIR (default /tmp), removed when the process ends. The
// browsers it starts keep their configuration and caches there (chromium writes its crash reports
// folder under XDG_CONFIG_HOME even with a fresh profile), not in the user's home.
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";

export function benchScratch(name) {
  const dir = mkdtempSync(path.join(os.tmpdir(), `vaxo-${name}-`));
  process.once("exit", () => rmSync(dir, { recursive: true, force: true }));
  process.env.XDG_CONFIG_HOME = path.join(dir, "config");
  process.env.XDG_CACHE_HOME = path.join(dir, "cache");
  return dir;
}
