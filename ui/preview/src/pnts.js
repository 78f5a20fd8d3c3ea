// Point cloud content: positions (plain or quantized) and optional colours from the feature table.
// Plain positions and the colour bytes are views into the file's own bytes, not copies, and a large
// content's arrays are let go once they are on the GPU: a point cloud is held once, where it is drawn.
import { BufferAttribute, BufferGeometry, InterleavedBuffer, InterleavedBufferAttribute, Points, PointsMaterial } from "three";
import { magicOf } from "./b3dm.js";
import { parseFeatureTableJson } from "./feature-table.js";

const HEADER_LENGTH = 28;
const POINT_SIZE = 1.5;
const DEFAULT_POINT_COLOUR = 0x70d39a;
// Below this many points the arrays stay readable on the page; they cost next to nothing.
export const KEPT_ARRAY_POINTS = 4096;

export function readPnts(buffer) {
  if (buffer.byteLength < HEADER_LENGTH || magicOf(buffer) !== "pnts") {
    throw new Error("无效的 PNTS 内容");
  }
  const header = new DataView(buffer);
  const jsonLength = header.getUint32(12, true);
  const binaryLength = header.getUint32(16, true);
  const featureTable = parseFeatureTableJson(new Uint8Array(buffer, HEADER_LENGTH, jsonLength));
  // The body's bounds: an offset or length beyond them fails as a RangeError.
  const body = { buffer, start: HEADER_LENGTH + jsonLength, length: binaryLength };
  new DataView(buffer, body.start, body.length);

  const count = Number(featureTable.POINTS_LENGTH ?? 0);
  if (!Number.isInteger(count) || count <= 0) {
    throw new Error("PNTS 点数量无效");
  }
  return { featureTable, count, positions: readPositions(featureTable, body, count), colours: readColours(featureTable, body, count) };
}

function hasByteOffset(property) {
  return property != null && typeof property === "object" && Number.isInteger(property.byteOffset);
}

// The file's bytes of one property: a view when the property is aligned for its type, else a copy.
function propertyBytes(body, byteOffset, byteLength, alignment) {
  if (byteOffset < 0 || byteOffset + byteLength > body.length) {
    throw new RangeError("PNTS 属性超出数据范围");
  }
  const at = body.start + byteOffset;
  return at % alignment === 0 ? { buffer: body.buffer, at } : { buffer: body.buffer.slice(at, at + byteLength), at: 0 };
}

function readPositions(table, body, count) {
  if (hasByteOffset(table.POSITION)) {
    const { buffer, at } = propertyBytes(body, table.POSITION.byteOffset, count * 12, 4);
    return new Float32Array(buffer, at, count * 3);
  }
  if (hasByteOffset(table.POSITION_QUANTIZED)) {
    const { buffer, at } = propertyBytes(body, table.POSITION_QUANTIZED.byteOffset, count * 6, 2);
    const quantized = new Uint16Array(buffer, at, count * 3);
    const scale = table.QUANTIZED_VOLUME_SCALE ?? [1, 1, 1];
    const offset = table.QUANTIZED_VOLUME_OFFSET ?? [0, 0, 0];
    const positions = new Float32Array(count * 3);
    for (let i = 0; i < count * 3; i++) {
      const axis = i % 3;
      positions[i] = offset[axis] + (quantized[i] * scale[axis]) / 65535;
    }
    return positions;
  }
  throw new Error("PNTS 缺少 POSITION/POSITION_QUANTIZED");
}

// The colour bytes as they are in the file, 3 or 4 a point; the alpha byte is skipped when drawn.
function readColours(table, body, count) {
  const [property, stride] = table.RGBA != null ? [table.RGBA, 4] : [table.RGB, 3];
  if (!hasByteOffset(property)) return null;
  const { buffer, at } = propertyBytes(body, property.byteOffset, count * stride, 1);
  return { bytes: new Uint8Array(buffer, at, count * stride), stride };
}

export function pointsObject({ positions, colours, count }) {
  const geometry = new BufferGeometry();
  const position = new BufferAttribute(positions, 3);
  geometry.setAttribute("position", position);
  let colour = null;
  if (colours) {
    // Bytes 0-255 read as 0-1 by the GPU: no float copy of the colours.
    colour =
      colours.stride === 3
        ? new BufferAttribute(colours.bytes, 3, true)
        : new InterleavedBufferAttribute(new InterleavedBuffer(colours.bytes, 4), 3, 0, true);
    geometry.setAttribute("color", colour);
  }
  // Framing reads the bounds, worked out now while the positions are at hand.
  geometry.computeBoundingBox();
  geometry.computeBoundingSphere();
  if (count > KEPT_ARRAY_POINTS) {
    releaseOnUpload(position);
    if (colour) releaseOnUpload(colour.isInterleavedBufferAttribute ? colour.data : colour);
  }
  const material = new PointsMaterial({
    size: POINT_SIZE,
    sizeAttenuation: true,
    vertexColors: Boolean(colours),
    color: colours ? 0xffffff : DEFAULT_POINT_COLOUR,
  });
  return new Points(geometry, material);
}

function releaseOnUpload(attribute) {
  attribute.onUpload(function release() {
    this.array = null;
  });
}
