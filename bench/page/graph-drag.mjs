#!/usr/bin/env node
// Frame time while dragging the canvas of a 200-node graph in headless Chromium.
//   node bench/page/graph-drag.mjs [--frames N] [--zoom Z] [--ratio R]
// Builds the page from the current sources, answers the host commands in the page
// (no host needed), adds 150 sources and 50 sinks with 150 links, then drags the
// empty canvas one step per animation frame and reports, per zoom level, the time of
// each canvas redraw and the interval between frames.
import { performance } from "node:perf_hooks";
import { launchBrowser } from "../../tests/page/helpers/browser.mjs";
import { closePageServers, openApp, waitForStartup } from "../../tests/page/helpers/app.mjs";
import { startupCommands } from "../../tests/page/helpers/scripted.mjs";
import { runConditions } from "../lib/processors.mjs";
import { benchScratch } from "../lib/scratch.mjs";

benchScratch("graph-drag-bench");
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? Number(args[at + 1]) : fallback;
};
// BENCH_SMOKE=1 (bench/lib/stats.sh): 5 frames a zoom level.
const FRAMES = option("--frames", (process.env.BENCH_SMOKE ?? "0") !== "0" ? 5 : 240);
const ZOOMS = args.includes("--zoom") ? [option("--zoom", 1)] : [1, 0.6, 0.3];
const RATIO = option("--ratio", 1);

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const pick = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { n: sorted.length, median: pick(0.5), p95: pick(0.95), max: sorted.at(-1) };
}

const fmt = (s) => `median ${s.median.toFixed(2)} ms, p95 ${s.p95.toFixed(2)} ms, max ${s.max.toFixed(2)} ms (n=${s.n})`;

const browser = await launchBrowser();
try {
  const { page, context } = await openApp(browser, { scripted: startupCommands(), deviceScaleFactor: RATIO });
  await waitForStartup(page);

  const built = await page.evaluate(() => {
    const sources = ["gltf", "obj", "glb", "las", "shp"];
    const made = [];
    GRAPH.clear();
    DEFAULT_OUTPUT_NODE = null;
    for (let col = 0; col < 20; col += 1) {
      for (let row = 0; row < 10; row += 1) {
        const sink = col % 4 === 3;
        const node = LiteGraph.createNode("format/" + (sink ? "3dtiles" : sources[(col + row) % sources.length]));
        node.pos = [col * 280, row * 190];
        GRAPH.add(node);
        made.push(node);
      }
    }
    // each sink takes the three sources to its left on its row
    let linked = 0;
    for (let col = 3; col < 20; col += 4) {
      for (let row = 0; row < 10; row += 1) {
        const sink = made[col * 10 + row];
        for (let k = 1; k <= 3; k += 1) {
          const src = made[(col - k) * 10 + row];
          if (src.outputs && src.connect(0, sink, sink.inputs.length - 1)) linked += 1;
        }
      }
    }
    CANVAS.setDirty(true, true);
    return { nodes: GRAPH._nodes.length, links: Object.keys(GRAPH.links).length, linked };
  });
  await page.waitForTimeout(200);
  console.log(runConditions());
  console.log(`graph: ${built.nodes} nodes, ${built.links} links; viewport 1280x820, pixel ratio ${RATIO}`);

  // Time every redraw of the canvas and every frame.
  await page.evaluate(() => {
    window.__bench = { draws: [], frames: [] };
    const draw = CANVAS.draw;
    CANVAS.draw = function timedDraw(...a) {
      const willDraw = this.dirty_canvas || this.dirty_bgcanvas || a[0] || a[1];
      const t0 = performance.now();
      const r = draw.apply(this, a);
      if (willDraw) window.__bench.draws.push(performance.now() - t0);
      return r;
    };
    const tick = (t) => {
      window.__bench.frames.push(t);
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });

  const box = await page.$eval("#graph-wrapper", (e) => {
    const r = e.getBoundingClientRect();
    return { x: r.left, y: r.top, w: r.width, h: r.height };
  });

  for (const zoom of ZOOMS) {
    await page.evaluate((z) => {
      CANVAS.ds.scale = z;
      CANVAS.ds.offset[0] = -40;
      CANVAS.ds.offset[1] = -40;
      CANVAS.setDirty(true, true);
    }, zoom);
    await page.waitForTimeout(100);
    const visible = await page.evaluate(() => CANVAS.computeVisibleNodes().length);
    await page.evaluate(() => {
      window.__bench.draws = [];
      window.__bench.frames = [];
    });
    // press on empty canvas between two rows, then move one step per frame
    const startX = box.x + box.w * 0.5;
    const startY = box.y + 20;
    await page.mouse.move(startX, startY);
    await page.mouse.down();
    const wall0 = performance.now();
    for (let i = 0; i < FRAMES; i += 1) {
      const phase = (i / FRAMES) * Math.PI * 4;
      await page.mouse.move(startX - 200 * Math.sin(phase), startY + 150 * (1 - Math.cos(phase)));
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    }
    const wall = performance.now() - wall0;
    await page.mouse.up();
    const { draws, frames } = await page.evaluate(() => window.__bench);
    const intervals = frames.slice(1).map((t, i) => t - frames[i]);
    console.log(`zoom ${zoom}: ${visible} nodes in view at the start`);
    console.log(`  canvas redraw: ${fmt(stats(draws))}`);
    console.log(`  frame interval: ${fmt(stats(intervals))}`);
    console.log(`  ${FRAMES} drag steps in ${(wall / 1000).toFixed(2)} s`);
  }
  await context.close();
} finally {
  await browser.close();
  await closePageServers();
}
