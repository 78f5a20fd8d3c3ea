// The page's modules form layers: a module imports only from its own layer or the layers below,
// and no import chain comes back to where it started. The page and the bridge are two bundles
// that reach each other only through page globals, so neither imports the other's folder.
// Reads the imports of ui/src; no host, no browser.

import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const SRC = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../ui/src");

// Lowest first. A module added to ui/src gets its row here.
const LAYERS = [
  ["foundations", ["litegraph-adapter.js", "page/state.js", "page/log.js", "page/text.js", "page/selection.js"]],
  ["desktop bridge", ["bridge/*"]],
  ["graph model", ["page/graph-nodes.js", "page/graph-links.js", "page/graph-queries.js"]],
  ["canvas", ["page/graph-canvas.js"]],
  ["canvas neighbours", ["page/preview.js", "page/graph-insert.js"]],
  ["page actions", ["page/resizers.js", "page/run-convert.js", "page/file-drops.js"]],
  ["views", ["page/inspector.js", "page/sidebar.js", "page/account.js", "page/gallery.js"]],
  ["page entry", ["page/main.js"]],
];

const SEPARATE_BUNDLES = ["page/", "bridge/"];

function layerOf(module) {
  for (let index = 0; index < LAYERS.length; index += 1) {
    for (const entry of LAYERS[index][1]) {
      if (entry === module) return index;
      if (entry.endsWith("/*") && module.startsWith(entry.slice(0, -1))) return index;
    }
  }
  return -1;
}

function sourceFiles(dir, base = dir) {
  const files = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) files.push(...sourceFiles(full, base));
    else if (entry.name.endsWith(".js")) files.push(path.relative(base, full).split(path.sep).join("/"));
  }
  return files.sort();
}

// The relative imports of a module's text: static, re-exports, bare and dynamic.
export function importsOf(text) {
  const code = text.replace(/\/\*[\s\S]*?\*\//g, "").replace(/^\s*\/\/.*$/gm, "");
  const found = [];
  const patterns = [
    /(?:^|[;\n])\s*(?:import|export)\s[^;]*?\sfrom\s*["']([^"']+)["']/g,
    /(?:^|[;\n])\s*import\s*["']([^"']+)["']/g,
    /\bimport\s*\(\s*["']([^"']+)["']\s*\)/g,
  ];
  for (const pattern of patterns) {
    for (const match of code.matchAll(pattern)) if (match[1].startsWith(".")) found.push(match[1]);
  }
  return found;
}

function readModules() {
  const modules = new Map();
  for (const file of sourceFiles(SRC)) {
    const dir = path.posix.dirname(file);
    const targets = importsOf(readFileSync(path.join(SRC, file), "utf8")).map((spec) =>
      path.posix.normalize(path.posix.join(dir, spec)),
    );
    modules.set(file, targets);
  }
  return modules;
}

function bundleOf(module) {
  return SEPARATE_BUNDLES.find((folder) => module.startsWith(folder)) || null;
}

// Every fault of a module graph (module → imported modules), as lines saying what is wrong.
export function layerFaults(modules) {
  const faults = [];
  for (const [module, targets] of modules) {
    const layer = layerOf(module);
    if (layer < 0) faults.push(`${module} is in no layer: add it to the table`);
    for (const target of targets) {
      if (!modules.has(target)) {
        faults.push(`${module} imports ${target}, which does not exist`);
        continue;
      }
      const targetLayer = layerOf(target);
      if (layer >= 0 && targetLayer > layer) {
        faults.push(`${module} (${LAYERS[layer][0]}) imports ${target} from a layer above (${LAYERS[targetLayer][0]})`);
      }
      const from = bundleOf(module);
      const to = bundleOf(target);
      if (from && to && from !== to) faults.push(`${module} imports ${target} from the other bundle`);
    }
  }
  for (const cycle of cycles(modules)) faults.push("import cycle: " + cycle.join(" → "));
  return faults;
}

// One cycle per back edge met in a depth-first walk, written from its first module back to it.
function cycles(modules) {
  const found = [];
  const state = new Map();
  const stack = [];
  const visit = (module) => {
    state.set(module, "open");
    stack.push(module);
    for (const target of modules.get(module) || []) {
      if (!modules.has(target)) continue;
      if (state.get(target) === "open") found.push([...stack.slice(stack.indexOf(target)), target]);
      else if (!state.has(target)) visit(target);
    }
    stack.pop();
    state.set(module, "done");
  };
  for (const module of modules.keys()) if (!state.has(module)) visit(module);
  return found;
}

test("ui/src: every import stays in its layer or goes down, and none comes back around", () => {
  const modules = readModules();
  assert.ok(modules.has("page/main.js") && modules.has("page/inspector.js"), "read the page's modules");
  assert.deepEqual(layerFaults(modules), []);
});

test("the check names a planted cycle and an import from a view above", () => {
  const modules = readModules();
  const planted = new Map(modules);
  planted.set("page/graph-canvas.js", [...modules.get("page/graph-canvas.js"), "page/inspector.js"]);
  const faults = layerFaults(planted);
  assert.ok(
    faults.some((line) => line.startsWith("page/graph-canvas.js (canvas) imports page/inspector.js from a layer above")),
    faults.join("\n"),
  );
  assert.ok(
    faults.some((line) => line.startsWith("import cycle:") && line.includes("page/inspector.js") && line.includes("page/graph-canvas.js")),
    faults.join("\n"),
  );
});

test("the import reader finds every form of a relative import", () => {
  const text = [
    '// import { gone } from "./commented.js";',
    'import { a } from "./a.js";',
    "import {",
    "  b,",
    "  c,",
    '} from "../b.js";',
    'import "./side.js";',
    'export { d } from "./d.js";',
    'const lazy = () => import("./lazy.js");',
    'import * as esbuild from "esbuild";',
  ].join("\n");
  assert.deepEqual(importsOf(text).sort(), ["../b.js", "./a.js", "./d.js", "./lazy.js", "./side.js"]);
});
