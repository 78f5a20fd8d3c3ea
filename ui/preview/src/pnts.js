// Point cloud content: positions (plain or quantized) and optional colours from the feature table.
import { BufferAttribute, BufferGeometry, Points, PointsMaterial } from "three";
import { magicOf } from "./b3dm.js";
import { parseFeatureTableJson } from "./feature-table.js";

const HEADER_LENGTH = 28;
const POINT_SIZE = 1.5;
const DEFAULT_POINT_COLOUR = 0x70d39a;

export function readPnts(buffer) {
  if (buffer.byteLength < HEADER_LENGTH || magicOf(buffer) !== "pnts") {
    throw new Error("无效的 PNTS 内容");
  }
  const header = new DataView(buffer);
  const jsonLength = header.getUint32(12, true);
  const binaryLength = header.getUint32(16, true);
  const featureTable = parseFeatureTableJson(new Uint8Array(buffer, HEADER_LENGTH, jsonLength));
  // DataView reads: a hand-made body need not be aligned for typed arrays, and bad offsets fail as RangeError.
  const body = new DataView(buffer, HEADER_LENGTH + jsonLength, binaryLength);

  const count = Number(featureTable.POINTS_LENGTH ?? 0);
  if (!Number.isInteger(count) || count <= 0) {
    throw new Error("PNTS 点数量无效");
  }
  return { featureTable, count, positions: readPositions(featureTable, body, count), colours: readColours(featureTable, body, count) };
}

function hasByteOffset(property) {
  return property != null && typeof property === "object" && Number.isInteger(property.byteOffset);
}

function readPositions(table, body, count) {
  const positions = new Float32Array(count * 3);
  if (hasByteOffset(table.POSITION)) {
    const start = table.POSITION.byteOffset;
    for (let i = 0; i < count * 3; i++) positions[i] = body.getFloat32(start + i * 4, true);
    return positions;
  }
  if (hasByteOffset(table.POSITION_QUANTIZED)) {
    const start = table.POSITION_QUANTIZED.byteOffset;
    const scale = table.QUANTIZED_VOLUME_SCALE ?? [1, 1, 1];
    const offset = table.QUANTIZED_VOLUME_OFFSET ?? [0, 0, 0];
    for (let i = 0; i < count * 3; i++) {
      const axis = i % 3;
      positions[i] = offset[axis] + (body.getUint16(start + i * 2, true) * scale[axis]) / 65535;
    }
    return positions;
  }
  throw new Error("PNTS 缺少 POSITION/POSITION_QUANTIZED");
}

function readColours(table, body, count) {
  const [property, stride] = table.RGBA != null ? [table.RGBA, 4] : [table.RGB, 3];
  if (!hasByteOffset(property)) return null;
  const colours = new Float32Array(count * 3);
  for (let p = 0; p < count; p++) {
    for (let c = 0; c < 3; c++) colours[p * 3 + c] = body.getUint8(property.byteOffset + p * stride + c) / 255;
  }
  return colours;
}

export function pointsObject({ positions, colours }) {
  const geometry = new BufferGeometry();
  geometry.setAttribute("position", new BufferAttribute(positions, 3));
  if (colours) geometry.setAttribute("color", new BufferAttribute(colours, 3));
  const material = new PointsMaterial({
    size: POINT_SIZE,
    sizeAttenuation: true,
    vertexColors: Boolean(colours),
    color: colours ? 0xffffff : DEFAULT_POINT_COLOUR,
  });
  return new Points(geometry, material);
}
