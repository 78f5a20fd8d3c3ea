#!/usr/bin/env node
// Writes the eight page assets into OUTDIR:
//   node ui/build.mjs OUTDIR
// The page script is bundled and inlined into index.html, the bridge bundled into
// desktop-adapter.js; index.html also carries the bridge and the graph library's script and
// style sheet inline; the viewer's two assets come from preview/build.mjs when present.

import { spawnSync } from "node:child_process";
import { copyFile, mkdir, readFile, writeFile } from "node:fs/promises";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import * as esbuild from "esbuild";

const here = path.dirname(fileURLToPath(import.meta.url));

export const PAGE_ASSETS = Object.freeze([
  "index.html",
  "desktop-adapter.js",
  "preview/index.html",
  "assets/preview-Cw2Tu1wz.js",
  "vendor/litegraph.min.js",
  "vendor/litegraph.css",
  "vendor/LICENSE-litegraph.txt",
  "favicon.png",
]);

const PAGE_SCRIPT_MARK = "/*PAGE_SCRIPT*/";

async function bundle(entry) {
  const result = await esbuild.build({
    entryPoints: [path.join(here, entry)],
    bundle: true,
    write: false,
    format: "iife",
    target: ["es2020"],
    charset: "utf8",
    legalComments: "none",
    // The page parses both bundles before its first paint; minified they are about 40% smaller.
    // Names are kept: the graph library titles node types by their class names.
    minify: true,
    keepNames: true,
    logLevel: "silent",
  });
  return result.outputFiles[0].text;
}

async function writeText(outdir, rel, text) {
  const target = path.join(outdir, rel);
  await mkdir(path.dirname(target), { recursive: true });
  await writeFile(target, text);
}

async function copyInto(outdir, from, rel) {
  const target = path.join(outdir, rel);
  await mkdir(path.dirname(target), { recursive: true });
  await copyFile(from, target);
}

function checkInline(name, text, tag) {
  if (new RegExp("</" + tag, "i").test(text)) throw new Error(name + " contains a closing " + tag + " tag");
}

// The head's style sheet and its two scripts block the page's first paint, each a request to the
// host and back; index.html carries them inline instead, so the page needs no request before it
// can paint. The files are still served under their own paths.
function inlineHeadAssets(html, assets) {
  const replacements = [
    ['<link rel="stylesheet" href="./vendor/litegraph.css">', "style", assets.css],
    ['<script src="./vendor/litegraph.min.js"></script>', "script", assets.graphLibrary],
    ['<script src="./desktop-adapter.js"></script>', "script", assets.bridge],
  ];
  for (const [reference, tag, text] of replacements) {
    if (!html.includes(reference)) throw new Error("index.html does not refer to " + reference);
    checkInline(reference, text, tag);
    html = html.replace(reference, () => "<" + tag + ">" + text.trimEnd() + "</" + tag + ">");
  }
  return html;
}

async function buildPage(outdir) {
  const template = await readFile(path.join(here, "index.html"), "utf8");
  if (!template.includes(PAGE_SCRIPT_MARK)) throw new Error("index.html has no page script mark");
  const script = await bundle("src/page/main.js");
  checkInline("page script", script, "script");
  const bridge = await bundle("desktop-adapter.js");
  const lib = path.join(here, "node_modules", "litegraph.js");
  const page = inlineHeadAssets(template.replace(PAGE_SCRIPT_MARK, () => script.trimEnd()), {
    css: await readFile(path.join(lib, "css", "litegraph.css"), "utf8"),
    graphLibrary: await readFile(path.join(lib, "build", "litegraph.core.min.js"), "utf8"),
    bridge,
  });
  await writeText(outdir, "index.html", page);
  await writeText(outdir, "desktop-adapter.js", bridge);
}

async function copyVendor(outdir) {
  const lib = path.join(here, "node_modules", "litegraph.js");
  await copyInto(outdir, path.join(lib, "build", "litegraph.core.min.js"), "vendor/litegraph.min.js");
  await copyInto(outdir, path.join(lib, "css", "litegraph.css"), "vendor/litegraph.css");
  await copyInto(outdir, path.join(lib, "LICENSE"), "vendor/LICENSE-litegraph.txt");
  await copyInto(outdir, path.join(here, "favicon.png"), "favicon.png");
}

const placeholderViewer = `<!DOCTYPE html>
<html lang="zh-CN">
<head><meta charset="utf-8"><title>结果预览</title></head>
<body style="margin:0;font:13px sans-serif;display:flex;align-items:center;justify-content:center;height:100vh">
<div id="viewer-status">预览组件尚未构建</div>
<script type="module" src="/assets/preview-Cw2Tu1wz.js"></script>
</body>
</html>
`;

// The viewer owns its build; call it when it exists.
async function buildViewer(outdir) {
  const script = path.join(here, "preview", "build.mjs");
  if (existsSync(script)) {
    const source = readFileSync(script, "utf8");
    const mod = source.includes("export") ? await import(pathToFileURL(script).href) : {};
    const fn = mod.buildPreview || mod.build || mod.default;
    if (typeof fn === "function") {
      await fn(outdir);
    } else {
      const run = spawnSync(process.execPath, [script, outdir], { stdio: "inherit" });
      if (run.status !== 0) throw new Error("preview/build.mjs failed");
    }
    return;
  }
  await writeText(outdir, "preview/index.html", placeholderViewer);
  await writeText(outdir, "assets/preview-Cw2Tu1wz.js", "// viewer bundle not built yet\n");
}

export async function buildAssets(outdir) {
  const target = path.resolve(outdir);
  await mkdir(target, { recursive: true });
  await buildPage(target);
  await copyVendor(target);
  await buildViewer(target);
  const missing = PAGE_ASSETS.filter((rel) => !existsSync(path.join(target, rel)));
  if (missing.length) throw new Error("missing page assets: " + missing.join(", "));
  return target;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const outdir = process.argv[2];
  if (!outdir) {
    console.error("usage: node build.mjs OUTDIR");
    process.exit(2);
  }
  buildAssets(outdir).catch((error) => {
    console.error(String(error && error.stack ? error.stack : error));
    process.exit(1);
  });
}
