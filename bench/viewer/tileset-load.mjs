// Benchmark: a 3D Tiles set of 512 GLB contents (about 50 MB) loaded and framed by the result viewer in headless
// chromium with software WebGL. Prints the load time and the frame times.
// Runs twice: with the page tests' flags (--disable-gpu: software compositing) and without --disable-gpu.
// Then point tilesets, a large one (1,769 PNTS contents, of which the walk reads its limit of 512) beside a small one
// (12 contents) in the same run: time to the first drawn content, the longest input delay while loading (real
// pointer moves sent all along the load; also split at the first drawn content, since before it the software
// renderer starts up whatever the tileset) and the peak memory of chromium (all its processes), then the large
// set's figures as ratios of the small one's with the load average.
// Usage: node bench/viewer/tileset-load.mjs [contents=512] [grid=52] [points per point content=20000]
//        node bench/viewer/tileset-load.mjs points [points per point content=20000]   (the point tilesets only)
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { readdirSync, readFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { runConditions } from "../lib/processors.mjs";
import { benchScratch } from "../lib/scratch.mjs";

benchScratch("viewer-bench");
const here = path.dirname(fileURLToPath(import.meta.url));
const pageTests = path.join(here, "..", "..", "tests", "page");
const helpers = path.join(pageTests, "viewer-helpers");
const { launchBrowser } = await import(path.join(pageTests, "helpers", "browser.mjs"));
const { startStaticServer } = await import(path.join(helpers, "static-server.mjs"));
const { glb, tilesetJson, translation } = await import(path.join(helpers, "tiles-fixtures.mjs"));
const { buildViewerOnce, viewerAddress } = await import(path.join(helpers, "viewer-page.mjs"));

// BENCH_SMOKE=1 (bench/lib/stats.sh): 8 small contents with the page tests' flags only, point tilesets of 2 and
// 20 small contents.
const SMOKE = (process.env.BENCH_SMOKE ?? "0") !== "0";
const ONLY_POINTS = process.argv[2] === "points";
const CONTENTS = ONLY_POINTS ? 0 : Number(process.argv[2] || (SMOKE ? 8 : 512));
const GRID = Number((!ONLY_POINTS && process.argv[3]) || (SMOKE ? 8 : 52));
const POINTS = Number((ONLY_POINTS ? process.argv[3] : process.argv[4]) || (SMOKE ? 100 : 20000));
const { pnts } = await import(path.join(helpers, "tiles-fixtures.mjs"));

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
console.log(runConditions());
console.log(`contents: ${CONTENTS} GLB, ${(bytes / 1e6).toFixed(1)} MB, ${GRID}x${GRID} vertices and ` +
  `${2 * (GRID - 1) ** 2 * CONTENTS} triangles in all; viewport 1280x820`);
try {
  for (const keepGpuProcess of ONLY_POINTS ? [] : SMOKE ? [false] : [false, true]) {
    console.log(keepGpuProcess ? "\n[without --disable-gpu]" : "\n[page test flags, --disable-gpu]");
    await runOnce(keepGpuProcess);
  }
  await pointTilesets();
} finally {
  await server.close();
  await rm(await buildViewerOnce(), { recursive: true, force: true });
}

// ---- point tilesets ---------------------------------------------------------------------------------------------

// A tileset of `count` point contents in an octree-like tree (eight children a tile, numbered breadth first), written
// to a directory under /tmp: tileset.json and every content as a PNTS of POINTS points with RGB colours.
async function writePointTileset(dir, count) {
  const tiles = Array.from({ length: count }, (_, i) => ({ geometricError: 0, content: { uri: `t/${i}.pnts` }, children: [] }));
  for (let i = 1; i < count; i++) tiles[Math.floor((i - 1) / 8)].children.push(tiles[i]);
  // Placed on the globe, as the engine's point tiles are: nothing is in view until the view is framed.
  tiles[0].transform = enuToEcef(116.39, 39.91);
  await writeFile(path.join(dir, "tileset.json"), tilesetJson(tiles[0]));
  const side = Math.ceil(Math.sqrt(POINTS));
  const grid = Math.ceil(Math.sqrt(count));
  for (let i = 0; i < count; i++) {
    const positions = new Array(POINTS);
    const rgb = new Array(POINTS);
    const [ox, oz] = [(i % grid) * 12, Math.floor(i / grid) * 12];
    for (let p = 0; p < POINTS; p++) {
      const x = (p % side) / (side / 10);
      const z = Math.floor(p / side) / (side / 10);
      positions[p] = [ox + x, oz + z, Math.sin(x + i) * Math.cos(z) * 0.8];
      rgb[p] = [(p * 7 + i * 13) % 256, 160, (p * 3) % 256];
    }
    if (i === 0) await import("node:fs/promises").then((fs) => fs.mkdir(path.join(dir, "t"), { recursive: true }));
    await writeFile(path.join(dir, "t", `${i}.pnts`), pnts({ positions, rgb }));
  }
}

// East-north-up at a place on the WGS 84 ellipsoid to earth-centred coordinates (column-major).
function enuToEcef(lonDeg, latDeg) {
  const lon = (lonDeg * Math.PI) / 180;
  const lat = (latDeg * Math.PI) / 180;
  const a = 6378137;
  const e2 = 6.69437999014e-3;
  const n = a / Math.sqrt(1 - e2 * Math.sin(lat) ** 2);
  const origin = [n * Math.cos(lat) * Math.cos(lon), n * Math.cos(lat) * Math.sin(lon), n * (1 - e2) * Math.sin(lat)];
  const east = [-Math.sin(lon), Math.cos(lon), 0];
  const north = [-Math.sin(lat) * Math.cos(lon), -Math.sin(lat) * Math.sin(lon), Math.cos(lat)];
  const up = [Math.cos(lat) * Math.cos(lon), Math.cos(lat) * Math.sin(lon), Math.sin(lat)];
  return [...east, 0, ...north, 0, ...up, 0, ...origin, 1];
}

// Resident memory of a process and all its descendants, in bytes.
function treeRss(rootPid) {
  const parents = new Map();
  const rss = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      parents.set(Number(entry), Number(fields[1]));
      rss.set(Number(entry), Number(fields[21]) * 4096);
    } catch {
      // the process ended meanwhile
    }
  }
  let total = 0;
  const inTree = (pid) => {
    for (let p = pid; p > 1; p = parents.get(p)) if (p === rootPid) return true;
    return false;
  };
  for (const [pid, bytes] of rss) if (inTree(pid)) total += bytes;
  return total;
}

// The browser process of this launch, found by a switch only it carries.
function browserPid(tag) {
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const cmd = readFileSync(`/proc/${entry}/cmdline`, "utf8");
      if (cmd.includes(tag) && !cmd.includes("--type=")) return Number(entry);
    } catch {
      // ended
    }
  }
  return 0;
}

async function pointTilesets() {
  const work = await mkdtemp(path.join(os.tmpdir(), "vaxo-bench-points-"));
  try {
    const sets = SMOKE
      ? [
          ["small", 2],
          ["large", 20],
        ]
      : [
          ["small", 12],
          ["large", 1769],
        ];
    const rows = [];
    console.log(`load average at the start ${os.loadavg().map((v) => v.toFixed(2)).join(" ")}`);
    console.log(`\n[point tilesets, page test flags] ${POINTS} points a content, float positions and RGB; viewport 1280x820`);
    for (const [name, count] of sets) {
      const dir = path.join(work, name);
      await import("node:fs/promises").then((fs) => fs.mkdir(dir, { recursive: true }));
      await writePointTileset(dir, count);
      const { assetBase } = server.mount("points-" + name, (p) => {
        try {
          return readFileSync(path.join(dir, path.normalize(p)));
        } catch {
          return null;
        }
      });
      const figures = await measurePointLoad(assetBase);
      console.log(
        `${name} (${count} contents): ${figures.status}; first content drawn in view ${fmtS(figures.firstDrawn)}, ` +
          `loaded ${fmtS(figures.loaded)}; longest input delay while loading ${figures.longestInput.toFixed(0)} ms ` +
          `(${figures.inputs} pointer moves; before the first content was drawn ${figures.longestBefore.toFixed(0)} ms, ` +
          `after it ${figures.longestAfter.toFixed(0)} ms, median ${figures.medianAfter.toFixed(0)} ms, p95 ${figures.p95After.toFixed(0)} ms); ` +
          `peak memory ${(figures.peak / 2 ** 20).toFixed(0)} MiB (${(figures.idle / 2 ** 20).toFixed(0)} MiB before loading, ` +
          `${((figures.peak - figures.idle) / 2 ** 20).toFixed(0)} MiB more for ${(count > 512 ? 512 : count) * POINTS} points drawn)`,
      );
      rows.push({ name, figures });
    }
    const [small, large] = rows.map((r) => r.figures);
    const ratio = (a, b) => (b > 0 ? (a / b).toFixed(2) + "x" : "n/a");
    console.log(
      `large beside small: first content drawn ${ratio(large.firstDrawn, small.firstDrawn)}, ` +
        `longest input delay ${ratio(large.longestInput, small.longestInput)} ` +
        `(after the first content drawn ${ratio(large.longestAfter, small.longestAfter)}), ` +
        `memory added while loading ${ratio(large.peak - large.idle, small.peak - small.idle)} ` +
        `for ${ratio(Math.min(512, sets[1][1]), sets[0][1])} the points drawn; load average ${os.loadavg().map((v) => v.toFixed(2)).join(" ")}`,
    );
  } finally {
    await rm(work, { recursive: true, force: true });
  }
}

function quantile(values, q) {
  if (values.length === 0) return 0;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))];
}

function fmtS(ms) {
  return ms == null ? "never" : (ms / 1000).toFixed(2) + " s";
}

async function measurePointLoad(assetBase) {
  const tag = "--vaxo-bench-run=" + process.pid + "-" + Date.now();
  const browser = await launchBrowser({ extraArgs: [tag] });
  const pid = browserPid(tag);
  let peak = 0;
  const sampler = setInterval(() => {
    peak = Math.max(peak, treeRss(pid));
  }, 100);
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 820 } });
    // In the viewer: when the first content is drawn, and how long each pointer move waited for the page.
    await page.addInitScript(() => {
      window.__bench = { firstDrawn: null, longestInput: 0, inputs: 0, delays: [] };
      const watch = () => {
        const stage = window.__vaxoPreview && window.__vaxoPreview.stage;
        // Drawn in view: content under the root and the view framed on it (the camera left its start).
        const framed = stage && stage.camera.position.toArray().join() !== "6,5,7";
        if (stage && stage.root.children.length > 0 && framed) window.__bench.firstDrawn = performance.now();
        else requestAnimationFrame(watch);
      };
      requestAnimationFrame(watch);
      addEventListener("pointermove", (event) => {
        window.__bench.inputs += 1;
        const delay = performance.now() - event.timeStamp;
        window.__bench.longestInput = Math.max(window.__bench.longestInput, delay);
        window.__bench.delays.push([event.timeStamp, delay]);
      });
    });
    await page.goto("about:blank");
    const idle = treeRss(pid);
    await page.goto(viewerAddress(server.origin, { job: "job-bench-points", format: "3dtiles", assetBase }));
    await page.waitForFunction(() => window.__vaxoPreview);
    let done = false;
    const finished = page.evaluate(() => window.__vaxoPreview.finished.then((o) => ({ outcome: o, at: performance.now() })));
    finished.then(() => (done = true), () => (done = true));
    // Real pointer input all along the load, as a user moving over the view.
    for (let i = 0; !done; i++) {
      await page.mouse.move(400 + (i % 40) * 10, 300 + (i % 7) * 20);
      await new Promise((r) => setTimeout(r, 50));
    }
    const loaded = await finished;
    if (!loaded.outcome.ok) throw new Error("viewer failed: " + loaded.outcome.message);
    const bench = await page.evaluate(() => window.__bench);
    const status = await page.textContent("#status");
    peak = Math.max(peak, treeRss(pid));
    // Before the first content is drawn the software renderer starts up (the same for any tileset);
    // after it the delays are those of loading and drawing the contents.
    const after = bench.delays.filter(([at]) => bench.firstDrawn != null && at >= bench.firstDrawn).map(([, d]) => d);
    const before = bench.delays.filter(([at]) => bench.firstDrawn == null || at < bench.firstDrawn).map(([, d]) => d);
    return {
      status, firstDrawn: bench.firstDrawn, loaded: loaded.at, longestInput: bench.longestInput, inputs: bench.inputs, peak, idle,
      longestBefore: Math.max(0, ...before), longestAfter: Math.max(0, ...after), p95After: quantile(after, 0.95), medianAfter: quantile(after, 0.5),
    };
  } finally {
    clearInterval(sampler);
    await browser.close();
  }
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
