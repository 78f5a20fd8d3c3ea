// Loading one tile content by its kind; other kinds (instanced models, composites) are skipped uncounted.
import { Matrix4 } from "three";
import { readB3dm } from "./b3dm.js";
import { rtcCenterOf } from "./feature-table.js";
import { loadModelScene, parseModelScene } from "./gltf.js";
import { pointsObject, readPnts } from "./pnts.js";
import { directoryOf, readFile } from "./read-file.js";
import { walkTileset } from "./tileset-walk.js";
import { contentUpFix } from "./up-axis.js";

const LOADED_EXTENSIONS = [".b3dm", ".pnts", ".glb", ".gltf", ".json"];

export async function loadContent(address, base, transform, context) {
  const url = new URL(address, base);
  const path = url.pathname.toLowerCase();
  const extension = LOADED_EXTENSIONS.find((ext) => path.endsWith(ext));
  if (!extension) return;

  const { report, onAttempt } = context;
  report.attempted += 1;
  onAttempt(report.attempted);

  if (extension === ".b3dm") {
    const { featureTable, glb } = readB3dm(await readFile(url.href));
    const scene = await parseModelScene(glb, directoryOf(url.href));
    await place(context, scene, withRtcCenter(transform, featureTable).clone().multiply(contentUpFix(context.gltfUpAxis)));
  } else if (extension === ".pnts") {
    const points = readPnts(await readFile(url.href));
    await place(context, pointsObject(points), withRtcCenter(transform, points.featureTable));
  } else if (extension === ".json") {
    await walkTileset(url.href, transform, context);
  } else {
    await place(context, await loadModelScene(url.href), transform.clone().multiply(contentUpFix(context.gltfUpAxis)));
  }
  report.loaded += 1;
}

function withRtcCenter(transform, featureTable) {
  const rtc = rtcCenterOf(featureTable);
  return rtc ? transform.clone().multiply(new Matrix4().makeTranslation(rtc[0], rtc[1], rtc[2])) : transform;
}

// A content joins the scene once its shader programs are built (context.prepare), so its first
// draw does not wait for them.
async function place({ root, prepare }, object, transform) {
  if (!object) return;
  object.applyMatrix4(transform);
  if (prepare) await prepare(object);
  root.add(object);
}
