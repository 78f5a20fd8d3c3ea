// Builds the result viewer: OUTDIR/preview/index.html and its bundle OUTDIR/assets/preview-Cw2Tu1wz.js
// (three.js core, orbit controls and the glTF loader with the viewer code).
// Usage: node ui/preview/build.mjs OUTDIR   (or OUTDIR in the environment)
import { mkdir, copyFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { build } from "esbuild";

const here = path.dirname(fileURLToPath(import.meta.url));

// The page refers to the bundle by this exact path; both change together.
export const PREVIEW_BUNDLE_PATH = "assets/preview-Cw2Tu1wz.js";
export const PREVIEW_PAGE_PATH = "preview/index.html";

export async function buildPreview(outdir) {
  if (!outdir) throw new Error("buildPreview: an output directory is required");
  const out = path.resolve(outdir);
  await mkdir(path.join(out, "preview"), { recursive: true });
  await copyFile(path.join(here, "index.html"), path.join(out, PREVIEW_PAGE_PATH));
  await build({
    entryPoints: [path.join(here, "src", "main.js")],
    outfile: path.join(out, PREVIEW_BUNDLE_PATH),
    bundle: true,
    format: "esm",
    platform: "browser",
    target: ["es2020"],
    minify: true,
    legalComments: "eof",
    logLevel: "warning",
  });
  return { page: path.join(out, PREVIEW_PAGE_PATH), bundle: path.join(out, PREVIEW_BUNDLE_PATH) };
}

if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) {
  const outdir = process.argv[2] || process.env.OUTDIR;
  if (!outdir) {
    console.error("usage: node build.mjs OUTDIR");
    process.exit(2);
  }
  buildPreview(outdir).then(
    ({ page, bundle }) => console.log("wrote " + page + " and " + bundle),
    (error) => {
      console.error(error.message);
      process.exit(1);
    },
  );
}
