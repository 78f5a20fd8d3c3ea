// Depth-first walk of a tileset that loads every content of every level, one at a time, up to the content limit.
// Refinement, geometric error and bounding volumes are deliberately ignored: the goal is to show the result.
import { Matrix4 } from "three";
import { directoryOf, readTilesetJson } from "./read-file.js";
import { CONTENT_LIMIT, recordFailure } from "./load-report.js";
import { loadContent } from "./content-loader.js";

export async function walkTileset(address, parentTransform, context) {
  const tileset = await readTilesetJson(address);
  // Each tileset says how its own glTF contents are oriented.
  const own = { ...context, gltfUpAxis: tileset.asset?.gltfUpAxis };
  await visitTile(tileset.root, parentTransform, directoryOf(address), own);
}

async function visitTile(tile, parentTransform, base, context) {
  const { report } = context;
  if (!tile || typeof tile !== "object" || report.limitReached) return;

  const transform = tileTransform(tile, parentTransform);
  for (const address of contentAddresses(tile)) {
    if (report.attempted >= CONTENT_LIMIT) {
      report.limitReached = true;
      return;
    }
    try {
      await loadContent(address, base, transform, context);
    } catch (error) {
      recordFailure(report, resolvedOrWritten(address, base), error);
    }
    // Between two contents the page answers input and draws what has arrived.
    if (context.afterContent) await context.afterContent();
    if (report.limitReached) return;
  }
  if (!Array.isArray(tile.children)) return;
  for (const child of tile.children) {
    await visitTile(child, transform, base, context);
    if (report.limitReached) return;
  }
}

function tileTransform(tile, parentTransform) {
  const values = tile.transform;
  if (Array.isArray(values) && values.length === 16) {
    return parentTransform.clone().multiply(new Matrix4().fromArray(values));
  }
  return parentTransform;
}

function contentAddresses(tile) {
  const contents = [tile.content, ...(Array.isArray(tile.contents) ? tile.contents : [])];
  return contents
    .map((content) => content?.uri ?? content?.url)
    .filter((address) => typeof address === "string" && address !== "");
}

function resolvedOrWritten(address, base) {
  try {
    return new URL(address, base).href;
  } catch {
    return address;
  }
}
