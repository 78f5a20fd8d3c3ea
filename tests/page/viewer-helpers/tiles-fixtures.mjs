// Result files written by hand for the viewer tests: glTF and GLB boxes, B3DM and PNTS contents, tilesets.
import { deflateSync } from "node:zlib";

// A box from min to max: 24 vertices with face normals so it is lit, one material of the given colour.
export function boxGltfParts({ min = [-1, -1, -1], max = [1, 1, 1], colour = [0.9, 0.45, 0.2] } = {}) {
  const [x0, y0, z0] = min;
  const [x1, y1, z1] = max;
  const faces = [
    [[1, 0, 0], [[x1, y0, z0], [x1, y1, z0], [x1, y1, z1], [x1, y0, z1]]],
    [[-1, 0, 0], [[x0, y0, z1], [x0, y1, z1], [x0, y1, z0], [x0, y0, z0]]],
    [[0, 1, 0], [[x0, y1, z0], [x0, y1, z1], [x1, y1, z1], [x1, y1, z0]]],
    [[0, -1, 0], [[x0, y0, z1], [x0, y0, z0], [x1, y0, z0], [x1, y0, z1]]],
    [[0, 0, 1], [[x1, y0, z1], [x1, y1, z1], [x0, y1, z1], [x0, y0, z1]]],
    [[0, 0, -1], [[x0, y0, z0], [x0, y1, z0], [x1, y1, z0], [x1, y0, z0]]],
  ];
  const positions = [];
  const normals = [];
  const indices = [];
  faces.forEach(([normal, corners], f) => {
    for (const c of corners) {
      positions.push(...c);
      normals.push(...normal);
    }
    const b = f * 4;
    indices.push(b, b + 1, b + 2, b, b + 2, b + 3);
  });
  const posBytes = Buffer.from(new Float32Array(positions).buffer);
  const normBytes = Buffer.from(new Float32Array(normals).buffer);
  const idxBytes = Buffer.from(new Uint16Array(indices).buffer);
  const bin = Buffer.concat([posBytes, normBytes, idxBytes]);
  const json = {
    asset: { version: "2.0", generator: "viewer tests" },
    scene: 0,
    scenes: [{ nodes: [0] }],
    nodes: [{ mesh: 0 }],
    meshes: [{ primitives: [{ attributes: { POSITION: 0, NORMAL: 1 }, indices: 2, material: 0 }] }],
    materials: [{ pbrMetallicRoughness: { baseColorFactor: [...colour, 1], metallicFactor: 0, roughnessFactor: 0.8 } }],
    buffers: [{ byteLength: bin.length }],
    bufferViews: [
      { buffer: 0, byteOffset: 0, byteLength: posBytes.length, target: 34962 },
      { buffer: 0, byteOffset: posBytes.length, byteLength: normBytes.length, target: 34962 },
      { buffer: 0, byteOffset: posBytes.length + normBytes.length, byteLength: idxBytes.length, target: 34963 },
    ],
    accessors: [
      { bufferView: 0, componentType: 5126, count: 24, type: "VEC3", min, max },
      { bufferView: 1, componentType: 5126, count: 24, type: "VEC3" },
      { bufferView: 2, componentType: 5123, count: 36, type: "SCALAR" },
    ],
  };
  return { json, bin };
}

export function boxGlb(options) {
  const { json, bin } = boxGltfParts(options);
  return glb(json, bin);
}

// A .gltf whose buffer lives in a separate file named binName.
export function boxGltfSeparate(options, binName = "model.bin") {
  const { json, bin } = boxGltfParts(options);
  json.buffers[0].uri = binName;
  return { gltf: Buffer.from(JSON.stringify(json)), bin };
}

function pad(buffer, fill) {
  const rest = (4 - (buffer.length % 4)) % 4;
  return rest ? Buffer.concat([buffer, Buffer.alloc(rest, fill)]) : buffer;
}

export function glb(json, bin) {
  const jsonChunk = pad(Buffer.from(JSON.stringify(json)), 0x20);
  const binChunk = pad(bin, 0);
  const header = Buffer.alloc(12);
  header.write("glTF", 0, "ascii");
  header.writeUInt32LE(2, 4);
  header.writeUInt32LE(12 + 8 + jsonChunk.length + 8 + binChunk.length, 8);
  const chunkHeader = (length, type) => {
    const h = Buffer.alloc(8);
    h.writeUInt32LE(length, 0);
    h.write(type, 4, "ascii");
    return h;
  };
  return Buffer.concat([header, chunkHeader(jsonChunk.length, "JSON"), jsonChunk, chunkHeader(binChunk.length, "BIN\0"), binChunk]);
}

// JSON tables are padded with spaces (and one NUL, to exercise the stripping) to 8 bytes, binaries with zeros.
function tableJson(object) {
  if (object == null) return Buffer.alloc(0);
  const text = Buffer.from(JSON.stringify(object));
  const rest = (8 - ((text.length + 1) % 8)) % 8;
  return Buffer.concat([text, Buffer.alloc(rest, 0x20), Buffer.from([0])]);
}

function pad8(buffer) {
  const rest = (8 - (buffer.length % 8)) % 8;
  return rest ? Buffer.concat([buffer, Buffer.alloc(rest)]) : buffer;
}

function tilesHeader(magic, parts) {
  const header = Buffer.alloc(28);
  header.write(magic, 0, "ascii");
  header.writeUInt32LE(1, 4);
  header.writeUInt32LE(28 + parts.reduce((n, p) => n + p.length, 0), 8);
  return header;
}

export function b3dm(glbBytes, { featureTable = { BATCH_LENGTH: 0 }, batchTable = null, batchBinary = Buffer.alloc(0), featureBinary = Buffer.alloc(0) } = {}) {
  const parts = [tableJson(featureTable), pad8(featureBinary), tableJson(batchTable), pad8(batchBinary)];
  const header = tilesHeader("b3dm", [...parts, glbBytes]);
  parts.forEach((p, i) => header.writeUInt32LE(p.length, 12 + i * 4));
  return Buffer.concat([header, ...parts, glbBytes]);
}

// points: { positions: [[x,y,z]...] } or { quantized: [[qx,qy,qz]...], scale, offset }, with rgb or rgba lists.
export function pnts({ positions, quantized, scale, offset, rgb, rgba, rtc, pointsLength, extraTable = {} }) {
  const table = { ...extraTable };
  const body = [];
  let length = 0;
  const add = (name, bytes) => {
    table[name] = { byteOffset: length };
    const padded = pad8(bytes);
    body.push(padded);
    length += padded.length;
  };
  const count = (positions ?? quantized).length;
  table.POINTS_LENGTH = pointsLength ?? count;
  if (positions) add("POSITION", Buffer.from(new Float32Array(positions.flat()).buffer));
  if (quantized) {
    add("POSITION_QUANTIZED", Buffer.from(new Uint16Array(quantized.flat()).buffer));
    if (scale) table.QUANTIZED_VOLUME_SCALE = scale;
    if (offset) table.QUANTIZED_VOLUME_OFFSET = offset;
  }
  if (rgb) add("RGB", Buffer.from(rgb.flat()));
  if (rgba) add("RGBA", Buffer.from(rgba.flat()));
  if (rtc) table.RTC_CENTER = rtc;
  const json = tableJson(table);
  const bin = Buffer.concat(body);
  const header = tilesHeader("pnts", [json, bin]);
  header.writeUInt32LE(json.length, 12);
  header.writeUInt32LE(bin.length, 16);
  return Buffer.concat([header, json, bin]);
}

export function tilesetJson(root) {
  return Buffer.from(JSON.stringify({ asset: { version: "1.0" }, geometricError: 100, root }));
}

export function translation(x, y, z) {
  return [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1];
}

// A solid-colour RGB PNG, for textures.
export function solidPng(width, height, [r, g, b]) {
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => [r, g, b]).flat())]);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, "ascii");
    data.copy(out, 8);
    out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k++) crc = crc & 1 ? (crc >>> 1) ^ 0xedb88320 : crc >>> 1;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

// A textured quad: the image embedded in the GLB's buffer, or given by uri (a data URI or a file name).
export function texturedQuad({ png, imageUri = null }) {
  const positions = Buffer.from(new Float32Array([-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0]).buffer);
  const normals = Buffer.from(new Float32Array([0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1]).buffer);
  const uvs = Buffer.from(new Float32Array([0, 1, 1, 1, 1, 0, 0, 0]).buffer);
  const indices = Buffer.from(new Uint16Array([0, 1, 2, 0, 2, 3]).buffer);
  const image = imageUri ? Buffer.alloc(0) : png;
  const parts = [positions, normals, uvs, indices, image];
  const views = [];
  let offset = 0;
  for (const p of parts) {
    views.push({ buffer: 0, byteOffset: offset, byteLength: p.length });
    offset += p.length + ((4 - (p.length % 4)) % 4);
  }
  const bin = Buffer.concat(parts.flatMap((p) => [p, Buffer.alloc((4 - (p.length % 4)) % 4)]));
  const json = {
    asset: { version: "2.0" },
    scene: 0,
    scenes: [{ nodes: [0] }],
    nodes: [{ mesh: 0 }],
    meshes: [{ primitives: [{ attributes: { POSITION: 0, NORMAL: 1, TEXCOORD_0: 2 }, indices: 3, material: 0 }] }],
    materials: [{ pbrMetallicRoughness: { baseColorTexture: { index: 0 }, metallicFactor: 0, roughnessFactor: 1 } }],
    textures: [{ source: 0 }],
    images: [imageUri ? { uri: imageUri } : { bufferView: 4, mimeType: "image/png" }],
    buffers: [{ byteLength: bin.length }],
    bufferViews: views.slice(0, imageUri ? 4 : 5),
    accessors: [
      { bufferView: 0, componentType: 5126, count: 4, type: "VEC3", min: [-1, -1, 0], max: [1, 1, 0] },
      { bufferView: 1, componentType: 5126, count: 4, type: "VEC3" },
      { bufferView: 2, componentType: 5126, count: 4, type: "VEC2" },
      { bufferView: 3, componentType: 5123, count: 6, type: "SCALAR" },
    ],
  };
  return glb(json, bin);
}
