// Benchmark: a 3D Tiles set of 512 GLB contents (about 50 MB) loaded and framed by the result viewer in headless
// chromium with software WebGL. Prints the load time and the frame times.
// Runs twice: with the page tests' flags (--disable-gpu: software compositing) and without --disable-gpu.
// Usage: node bench/viewer/tileset-load.mjs [contents=512] [grid=52]
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const pageTests = path.join(here, "..", "..", "tests", "page");
const helpers = path.join(pageTests, "viewer-helpers");
const { launchBrowser } = await import(path.join(pageTests, "helpers", "browser.mjs"));
const { startStaticServer } = await import(path.join(helpers, "static-server.mjs"));
const { glb, tilesetJson, translation } = await import(path.join(helpers, "tiles-fixtures.mjs"));
const { buildViewerOnce, viewerAddress } = await import(path.join(helpers, "viewer-page.mjs"));

const CONTENTS = Number(process.argv[2] || 512);
const GRID = Number(process.argv[3] || 52);

// One terrain patch of GRID × GRID vertices (positions and normals, 16-bit indices); each content differs in heights.
function terrainPatch(seed) {
  const n = GRID;
  const positions = new Float32Array(n * n * 3);
  const normals = new Float32Array(n * n * 3);
  const height = (x, z) => 0.6 * Math.sin((x + seed) * 0.35) * Math.cos((z - seed) * 0.27);
  for (let j = 0; j < n; j++) {
    for (let i = 0; i < n; i++) {
      const k = (j * n + i) * 3;
      const x = (i / (n - 1)) * 10;
      const z = (j / (n - 1)) * 10;
      positions.set([x, height(x, z), z], k);
      const dx = height(x + 0.01, z) - height(x - 0.01, z);
      const dz = height(x, z + 0.01) - height(x, z - 0.01);
      const len = Math.hypot(dx, 0.02, dz);
      normals.set([-dx / len, 0.02 / len, -dz / len], k);
    }
  }
  const indices = new Uint16Array((n - 1) * (n - 1) * 6);
  let t = 0;
  for (let j = 0; j < n - 1; j++) {
    for (let i = 0; i < n - 1; i++) {
      const a = j * n + i;
      indices.set([a, a + n, a + 1, a + 1, a + n, a + n + 1], t);
      t += 6;
    }
  }
  const parts = [positions, normals, indices].map((a) => Buffer.from(a.buffer));
  const bin = Buffer.concat(parts);
  let min = [Infinity, Infinity, Infinity];
  let max = [-Infinity, -Infinity, -Infinity];
  for (let k = 0; k < positions.length; k += 3) {
    for (let c = 0; c < 3; c++) {
      min[c] = Math.min(min[c], positions[k + c]);
      max[c] = Math.max(max[c], positions[k + c]);
    }
  }
  const json = {
    asset: { version: "2.0" },
    scene: 0,
    scenes: [{ nodes: [0] }],
    nodes: [{ mesh: 0 }],
    meshes: [{ primitives: [{ attributes: { POSITION: 0, NORMAL: 1 }, indices: 2, material: 0 }] }],
    materials: [{ pbrMetallicRoughness: { baseColorFactor: [0.45 + (seed % 7) * 0.05, 0.7, 0.5, 1], metallicFactor: 0, roughnessFactor: 0.9 } }],
    buffers: [{ byteLength: bin.length }],
    bufferViews: [
      { buffer: 0, byteOffset: 0, byteLength: parts[0].length },
      { buffer: 0, byteOffset: parts[0].length, byteLength: parts[1].length },
      { buffer: 0, byteOffset: parts[0].length + parts[1].length, byteLength: parts[2].length },
    ],
    accessors: [
      { bufferView: 0, componentType: 5126, count: n * n, type: "VEC3", min, max },
      { bufferView: 1, componentType: 5126, count: n * n, type: "VEC3" },
      { bufferView: 2, componentType: 5123, count: indices.length, type: "SCALAR" },
    ],
  };
  return glb(json, bin);
}

// Eight groups under the root, the contents spread over a square of patches.
const files = new Map();
const side = Math.ceil(Math.sqrt(CONTENTS));
const groups = Array.from({ length: 8 }, () => ({ geometricError: 50, children: [] }));
let bytes = 0;
for (let i = 0; i < CONTENTS; i++) {
  const name = `tiles/${i}.glb`;
  const body = terrainPatch(i);
  bytes += body.length;
  files.set(name, body);
  groups[i % 8].children.push({
    geometricError: 0,
    transform: translation((i % side) * 10, 0, Math.floor(i / side) * 10),
    content: { uri: name },
  });
}
files.set("tileset.json", tilesetJson({ geometricError: 100, children: groups }));

const server = await startStaticServer(await buildViewerOnce());
const { assetBase } = server.mount("bench", files);
console.log(`contents: ${CONTENTS} GLB, ${(bytes / 1e6).toFixed(1)} MB, ${GRID}x${GRID} vertices and ` +
  `${2 * (GRID - 1) ** 2 * CONTENTS} triangles in all; viewport 1280x820`);
try {
  for (const keepGpuProcess of [false, true]) {
    console.log(keepGpuProcess ? "\n[without --disable-gpu]" : "\n[page test flags, --disable-gpu]");
    await runOnce(keepGpuProcess);
  }
} finally {
  await server.close();
}

async function runOnce(keepGpuProcess) {
  const browser = await launchBrowser({ keepGpuProcess });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
    await page.goto(viewerAddress(server.origin, { job: "job-bench", format: "3dtiles", assetBase }));
    await page.waitForFunction(() => window.__vaxoPreview);
    const loaded = await page.evaluate(() =>
      window.__vaxoPreview.finished.then((outcome) => ({ outcome, at: performance.now() })),
    );
    if (!loaded.outcome.ok) throw new Error("viewer failed: " + loaded.outcome.message);
    const status = await page.textContent("#status");

    // Frame intervals as the animation loop runs, then the cost of one draw on its own.
    const frames = await page.evaluate(
      (count) => new Promise((resolve) => {
        const stamps = [];
        const step = (t) => {
          stamps.push(t);
          if (stamps.length > count) resolve(stamps.slice(1).map((s, i) => s - stamps[i]));
          else requestAnimationFrame(step);
        };
        requestAnimationFrame(step);
      }),
      10,
    );
    const draws = await page.evaluate((count) => {
      const { renderer, scene, camera } = window.__vaxoPreview.stage;
      const gl = renderer.getContext();
      const pixel = new Uint8Array(4);
      const times = [];
      for (let i = 0; i < count; i++) {
        const t0 = performance.now();
        renderer.render(scene, camera);
        gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel); // waits for the draw to finish
        times.push(performance.now() - t0);
      }
      return times;
    }, 5);

    console.log(`status: ${status}`);
    console.log(`load and frame: ${(loaded.at / 1000).toFixed(2)} s from navigation start`);
    console.log(`frame interval (animation loop): ${stats(frames)}`);
    console.log(`one draw (render + 1-pixel read back): ${stats(draws)}`);
  } finally {
    await browser.close();
  }
}

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mean = values.reduce((a, b) => a + b, 0) / values.length;
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))].toFixed(1);
  return `mean ${mean.toFixed(1)} ms, median ${at(0.5)} ms, p95 ${at(0.95)} ms`;
}
