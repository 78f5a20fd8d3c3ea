// 3D Tiles are z-up, glTF is y-up, and the viewer (three.js) is y-up. A tile's glTF content is
// turned into the tileset's z-up frame (as the tileset's gltfUpAxis says, y by default), and the
// whole tileset is turned so that its up becomes the viewer's: the z axis of a local frame, or,
// for content placed on the globe, the ellipsoid's normal under the content, north away from
// the viewer. Content is on the globe when it lies on the ellipsoid (by its tiles' transforms or
// by its own coordinates); content far from the origin elsewhere, such as a point cloud in raw
// projected coordinates, keeps its own up.
import { Box3, Matrix4, Vector3 } from "three";

const Y_UP_TO_Z_UP = new Matrix4().makeRotationX(Math.PI / 2);
// WGS84 semi-axes.
const EQUATORIAL_RADIUS = 6378137;
const POLAR_RADIUS = 6356752.314245;
// How far above or below the ellipsoid content on the globe lies: deeper than the deepest sea,
// higher than the highest mountain.
const GLOBE_SHELL = 20000;

// The matrix that brings a tile's glTF content into the tileset frame.
export function contentUpFix(gltfUpAxis) {
  return String(gltfUpAxis ?? "Y").toUpperCase() === "Z" ? new Matrix4() : Y_UP_TO_Z_UP.clone();
}

// Whether a point of the tileset frame lies on the ellipsoid: its distance from the earth's
// centre is within the shell of the ellipsoid's radius in its direction.
export function onGlobe(point) {
  const distance = point.length();
  if (distance === 0) return false;
  const across = (point.x * point.x + point.y * point.y) / (distance * distance);
  const along = (point.z * point.z) / (distance * distance);
  const radius = 1 / Math.sqrt(across / (EQUATORIAL_RADIUS * EQUATORIAL_RADIUS) + along / (POLAR_RADIUS * POLAR_RADIUS));
  return Math.abs(distance - radius) <= GLOBE_SHELL;
}

// East, north and up at a point of the tileset frame.
export function localFrameAt(point) {
  if (!onGlobe(point)) {
    return { east: new Vector3(1, 0, 0), north: new Vector3(0, 1, 0), up: new Vector3(0, 0, 1) };
  }
  const a2 = EQUATORIAL_RADIUS * EQUATORIAL_RADIUS;
  const b2 = POLAR_RADIUS * POLAR_RADIUS;
  const up = new Vector3(point.x / a2, point.y / a2, point.z / b2).normalize();
  const east = new Vector3(-point.y, point.x, 0);
  if (east.lengthSq() === 0) east.set(1, 0, 0);
  east.normalize();
  const north = new Vector3().crossVectors(up, east).normalize();
  return { east, north, up };
}

// Turns the root group so that the loaded tileset stands upright in the viewer.
export function standTilesetUpright(root) {
  root.rotation.set(0, 0, 0);
  root.position.set(0, 0, 0);
  root.updateMatrixWorld(true);
  const box = new Box3().setFromObject(root);
  if (box.isEmpty()) return;
  const { east, north, up } = localFrameAt(box.getCenter(new Vector3()));
  // Rows: the viewer's x is east, its y is up, its z points south.
  const turn = new Matrix4().set(
    east.x, east.y, east.z, 0,
    up.x, up.y, up.z, 0,
    -north.x, -north.y, -north.z, 0,
    0, 0, 0, 1,
  );
  root.quaternion.setFromRotationMatrix(turn);
  root.updateMatrixWorld(true);
}
