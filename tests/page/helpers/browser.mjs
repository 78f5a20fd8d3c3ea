// Headless Debian chromium driven by playwright-core, with software WebGL for the result viewer.
import { existsSync } from "node:fs";
import { chromium } from "playwright-core";

export const CHROMIUM = process.env.CHROMIUM_BIN || "/usr/bin/chromium";

const FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--use-angle=swiftshader",
  "--enable-unsafe-swiftshader",
];

export function chromiumMissing() {
  return existsSync(CHROMIUM) ? false : "chromium not found at " + CHROMIUM;
}

// playwright gives every launch a fresh temporary profile (user data directory) and adds --headless.
// keepGpuProcess (benchmarks only) drops --disable-gpu: with it chromium composites in software and reads the
// WebGL canvas back on the page's main thread every frame, which slows everything else on that thread.
export function launchBrowser({ keepGpuProcess = false, extraArgs = [] } = {}) {
  const args = [...(keepGpuProcess ? FLAGS.filter((f) => f !== "--disable-gpu") : FLAGS), ...extraArgs];
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args });
}
