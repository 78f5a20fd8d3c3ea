// Batched 3D model: a 28-byte header, the feature and batch tables, then a binary glTF to the end of the file.
import { parseFeatureTableJson } from "./feature-table.js";

const HEADER_LENGTH = 28;

export function readB3dm(buffer) {
  if (buffer.byteLength < HEADER_LENGTH || magicOf(buffer) !== "b3dm") {
    throw new Error("无效的 B3DM 内容");
  }
  const view = new DataView(buffer);
  const featureJsonLength = view.getUint32(12, true);
  const featureBinaryLength = view.getUint32(16, true);
  const batchJsonLength = view.getUint32(20, true);
  const batchBinaryLength = view.getUint32(24, true);
  const featureTable = parseFeatureTableJson(new Uint8Array(buffer, HEADER_LENGTH, featureJsonLength));
  const glbStart = HEADER_LENGTH + featureJsonLength + featureBinaryLength + batchJsonLength + batchBinaryLength;
  return { featureTable, glb: buffer.slice(Math.min(glbStart, buffer.byteLength)) };
}

export function magicOf(buffer) {
  return String.fromCharCode(...new Uint8Array(buffer, 0, 4));
}
