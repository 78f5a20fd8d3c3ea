// The format catalogue answered for "/api/formats": what the engine declares it can
// convert, narrowed to the formats the page knows how to show.

import { deferredFormats, manifestDirectionStatuses, statusRank } from "./constants.js";
import { canonicalFormat, formatByName, formatMeta, paramsSchemaFor } from "./format-table.js";

const builtinPdfToWord = Object.freeze({
  from: "pdf",
  to: "docx",
  status: "validated",
  via: [],
  capability_id: "pdf-to-docx.v1",
  validation: "pdf_docx_native_test",
  engine: "vaxo-pdf-docx-cpp",
  stage: "validated",
});

function declaredSet(list) {
  const names = new Set();
  if (!Array.isArray(list)) return names;
  for (const item of list) {
    const name = canonicalFormat(item);
    if (name) names.add(name);
  }
  return names;
}

function acceptDirection(element, inputs, outputs) {
  if (!element || typeof element !== "object" || Array.isArray(element)) return null;
  const status = String(element.status ?? "").trim().toLowerCase();
  if (!manifestDirectionStatuses.includes(status)) return null;
  const from = canonicalFormat(element.source);
  const to = canonicalFormat(element.target);
  if (!from || !to || !formatByName.has(from) || !formatByName.has(to)) return null;
  if (deferredFormats.includes(from) || deferredFormats.includes(to)) return null;
  if (!inputs.has(from) || !outputs.has(to)) return null;
  const via = Array.isArray(element.via)
    ? element.via.map(canonicalFormat).filter((name) => formatByName.has(name))
    : [];
  const hasId = element.id !== undefined && element.id !== null;
  const hasValidation = element.validation !== undefined && element.validation !== null;
  return {
    from,
    to,
    status,
    via,
    capability_id: hasId ? String(element.id) : `${from}-to-${to}`,
    validation: hasValidation ? String(element.validation) : null,
  };
}

// One edge per pair: the first direction keeps the place, a strictly better status
// replaces it there.
function mergeByPair(directions) {
  const edges = [];
  const indexByPair = new Map();
  for (const direction of directions) {
    const key = `${direction.from}\u0000${direction.to}`;
    const at = indexByPair.get(key);
    if (at === undefined) {
      indexByPair.set(key, edges.length);
      edges.push(direction);
    } else if ((statusRank[direction.status] ?? 0) > (statusRank[edges[at].status] ?? 0)) {
      edges[at] = direction;
    }
  }
  return edges;
}

function edgeEntry(direction, cppSupported) {
  const entry = {
    from: direction.from,
    to: direction.to,
    status: direction.status,
    via: [...direction.via],
    cpp_supported: cppSupported,
    capability_id: direction.capability_id,
    validation: direction.validation,
  };
  if (direction.engine) entry.engine = direction.engine;
  if (direction.stage) entry.stage = direction.stage;
  return entry;
}

function formatEntries(edges, staticStatus) {
  const reads = new Set(edges.map((e) => e.from));
  const writes = new Set(edges.map((e) => e.to));
  const entries = [];
  for (const meta of formatMeta) {
    if (!reads.has(meta.name) && !writes.has(meta.name)) continue;
    const capabilities = [];
    if (reads.has(meta.name)) capabilities.push("read");
    if (writes.has(meta.name)) capabilities.push("write");
    const isDocument = meta.engine !== undefined;
    const entry = {
      name: meta.name,
      display_name: meta.display_name,
      extensions: [...meta.extensions],
      category: meta.category,
      capabilities,
      params_schema: paramsSchemaFor(meta.name),
      cpp_status: isDocument ? meta.cpp_status : staticStatus ? "static" : "supported",
    };
    if (isDocument) {
      entry.engine = meta.engine;
      entry.stage = meta.stage;
      entry.featured = meta.featured;
    }
    entries.push(entry);
  }
  return entries;
}

// Builds the catalogue from the manifest's JSON text; throws on a text that is not JSON.
export function catalogueFromManifest(manifestText) {
  const manifest = JSON.parse(manifestText);
  const formats = manifest && typeof manifest === "object" ? manifest.formats : undefined;
  const inputs = declaredSet(formats && typeof formats === "object" ? formats.inputs : undefined);
  const outputs = declaredSet(formats && typeof formats === "object" ? formats.outputs : undefined);
  const metadata = manifest && typeof manifest === "object" ? manifest.metadata : undefined;
  const list = metadata && typeof metadata === "object" && Array.isArray(metadata.capability_directions)
    ? metadata.capability_directions
    : [];

  const directions = [];
  for (const element of list) {
    const direction = acceptDirection(element, inputs, outputs);
    if (direction) directions.push(direction);
  }
  const hasPdfToWord = directions.some((d) => d.from === "pdf" && d.to === "docx");
  if (inputs.has("pdf") && outputs.has("docx") && !hasPdfToWord) {
    directions.unshift({ ...builtinPdfToWord, via: [] });
  }

  const edges = mergeByPair(directions);
  return {
    capability_source: "manifest",
    capability_mode: "native-manifest-directions",
    limited: false,
    formats: formatEntries(edges, false),
    edges: edges.map((d) => edgeEntry(d, true)),
  };
}

// Answers of the engine_manifest command: throws the text the route reports.
export function catalogueFromManifestAnswer(answer) {
  if (!answer || answer.available !== true) {
    const output = answer && typeof answer.output === "string" ? answer.output : "";
    throw new Error(output || "C++ 引擎不可用");
  }
  return catalogueFromManifest(String(answer.output ?? ""));
}

// Diagnostic pairs shown when the page runs in a plain browser without the host.
const browserPairs = [
  ["glb", "3dtiles"], ["gltf", "3dtiles"], ["fbx", "3dtiles"], ["obj", "3dtiles"],
  ["glb", "gltf"], ["gltf", "glb"], ["fbx", "glb"], ["obj", "glb"], ["fbx", "gltf"], ["obj", "gltf"],
  ["osgb", "3dtiles"], ["osg", "3dtiles"], ["osgt", "3dtiles"], ["s3m", "3dtiles"], ["s3mb", "3dtiles"],
  ["udbx", "3dtiles"], ["udb", "3dtiles"], ["osgb", "s3mb"], ["glb", "udbx"], ["udbx", "glb"],
  ["shp", "geojson"], ["geojson", "shp"], ["kml", "geojson"], ["geojson", "kml"], ["kmz", "geojson"],
  ["filegdb", "geojson"], ["filegdb", "shp"], ["udd", "geojson"], ["shp", "kml"], ["geojson", "kmz"],
  ["las", "3dtiles"], ["laz", "3dtiles"], ["csv", "3dtiles"],
  ["geotiff", "cesium-terrain"], ["eff", "3dtiles"], ["pdf", "docx"],
];

export function browserCatalogue() {
  const edges = mergeByPair(
    browserPairs.map(([from, to]) => ({
      from,
      to,
      status: "static",
      via: [],
      capability_id: `browser.${from}-to-${to}`,
      validation: null,
    })),
  );
  return {
    capability_source: "static-browser-fallback",
    capability_mode: "diagnostic-only",
    limited: true,
    capability_notice: "浏览器诊断使用静态受限能力；桌面端以 C++ manifest 方向为准。",
    formats: formatEntries(edges, true),
    edges: edges.map((d) => edgeEntry(d, false)),
  };
}
