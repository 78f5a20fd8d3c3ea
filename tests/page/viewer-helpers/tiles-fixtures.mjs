// Result files written by hand for the viewer tests: glTF and GLB boxes, B3DM and PNTS contents, tilesets.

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
