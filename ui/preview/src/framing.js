// Centres the loaded content on the origin and places the camera so that all of it is in view.
import { Box3, Vector3 } from "three";

export function frameView(stage) {
  const { root, camera, controls, grid } = stage;
  root.updateMatrixWorld(true);
  const box = new Box3().setFromObject(root);
  if (box.isEmpty()) return false;

  const centre = box.getCenter(new Vector3());
  const r = Math.max(box.getSize(new Vector3()).length() / 2, 1);
  root.position.sub(centre);
  root.updateMatrixWorld(true);

  // With damping off, one update spends what is left of an earlier drag, so it cannot pull the camera off the frame.
  controls.enableDamping = false;
  controls.update();
  controls.target.set(0, 0, 0);
  camera.near = Math.max(r / 10000, 0.01);
  camera.far = Math.max(r * 100, 1000);
  camera.position.set(1.35 * r, 0.95 * r, 1.35 * r);
  camera.updateProjectionMatrix();
  controls.update();
  controls.enableDamping = true;

  grid.scale.setScalar(Math.max(r / 10, 0.1));
  if (stage.invalidate) stage.invalidate();
  return true;
}

export function resetView(stage, framedOnce) {
  if (!framedOnce) return;
  stage.root.position.set(0, 0, 0);
  frameView(stage);
}
