// Opening the built viewer in a page, waiting for its load to end, and reading what it shows.
import { mkdir, mkdtemp, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { ARTIFACTS, REPO } from "../helpers/assets.mjs";
import { contentPixels, decodePng } from "./png-pixels.mjs";

let built = null;
export function buildViewerOnce() {
  built ??= (async () => {
    const { buildPreview } = await import(path.join(REPO, "ui", "preview", "build.mjs"));
    const dir = await mkdtemp(path.join(os.tmpdir(), "vaxo-viewer-"));
    await buildPreview(dir);
    return dir;
  })();
  return built;
}

export function viewerAddress(origin, query) {
  return origin + "/preview/index.html?" + new URLSearchParams(query).toString();
}

// Resolves with {ok, report} or {ok: false, message} once the viewer has finished loading.
export async function waitForViewer(page, timeout = 60_000) {
  await page.waitForFunction(() => window.__vaxoPreview, null, { timeout });
  const outcome = await page.evaluate(() => window.__vaxoPreview.finished);
  await waitUntilDrawn(page, timeout);
  await nextFrames(page, 3);
  return outcome;
}

// The picture is built up over frames: waits until everything loaded is in it.
export async function waitUntilDrawn(page, timeout = 60_000) {
  await page.waitForFunction(() => !window.__vaxoPreview.stage || window.__vaxoPreview.stage.drawn, null, { timeout, polling: "raf" });
}

export function nextFrames(page, n = 2) {
  return page.evaluate(
    (count) => new Promise((resolve) => {
      const step = (left) => (left === 0 ? resolve() : requestAnimationFrame(() => step(left - 1)));
      step(count);
    }),
    n,
  );
}

export async function openViewer(page, address, timeout) {
  await page.goto(address);
  return waitForViewer(page, timeout);
}

export function viewerState(page) {
  return page.evaluate(() => {
    const stage = window.__vaxoPreview.stage;
    const text = (id) => document.getElementById(id).textContent;
    const message = document.getElementById("message");
    const view = stage && {
      camera: stage.camera.position.toArray(),
      near: stage.camera.near,
      far: stage.camera.far,
      aspect: stage.camera.aspect,
      target: stage.controls.target.toArray(),
      gridScale: stage.grid.scale.toArray(),
      rootPosition: stage.root.position.toArray(),
      rootChildren: stage.root.children.length,
    };
    return {
      documentTitle: document.title,
      title: text("title"),
      status: text("status"),
      statusTooltip: document.getElementById("status").title,
      message: message.textContent,
      messageShown: getComputedStyle(message).display !== "none",
      messageError: message.classList.contains("error"),
      ...view,
    };
  });
}

// Saves tests/artifacts-out/viewer-<name>.png and measures the drawn content outside the toolbar and message box.
export async function screenshotCase(page, name) {
  await mkdir(ARTIFACTS, { recursive: true });
  const bytes = await page.screenshot();
  await writeFile(path.join(ARTIFACTS, "viewer-" + name + ".png"), bytes);
  const masks = [];
  for (const id of ["toolbar", "message"]) {
    const box = await page.locator("#" + id).boundingBox();
    if (box) masks.push({ x: Math.floor(box.x), y: Math.floor(box.y), width: Math.ceil(box.width) + 1, height: Math.ceil(box.height) + 1 });
  }
  return contentPixels(decodePng(bytes), masks);
}

// A screenshot that is not blank: a visible share of the view differs clearly from the background.
export function assertNotBlank(assert, pixels, name) {
  assert.ok(pixels.fraction > 0.002, name + ": screenshot looks blank (" + pixels.count + " of " + pixels.total + " pixels drawn)");
}
