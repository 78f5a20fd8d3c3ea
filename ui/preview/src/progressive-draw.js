// Draws the loaded contents a slice a frame instead of all at once. A large point cloud can take
// the GPU (or the software renderer) seconds to draw, and the browser waits for that draw on the
// page's main thread when it shows the frame: drawing it whole froze input for as long. Here the
// picture is kept between frames and built up: a content that arrives is drawn on top of what is
// there, and a change of view starts the picture again from a cleared canvas, each frame adding
// contents (and parts of a large point content) up to a budget that follows how long frames take.
import { Frustum, Matrix4, Sphere, Vector3 } from "three";

// The frame time the budget aims at: about two frames at 60 Hz.
const TARGET_FRAME_MS = 30;
// Drawing cost is counted in covered pixels; a vertex costs about as much as this many of them
// (measured with the software renderer, where it is dearest).
const VERTEX_COST = 128;
// Budget a frame in drawing cost: where it starts (about 30 ms in software), and its bounds.
const FIRST_BUDGET = 1_000_000;
const MIN_BUDGET = 40_000;
const MAX_BUDGET = 1e10;
// A point content is cut into parts of at least this many points, so a frame never ends on a sliver.
const MIN_SLICE = 32;

const itemCounts = new WeakMap();

// Points, or mesh vertices, of one content.
export function itemCount(object) {
  let count = itemCounts.get(object);
  if (count !== undefined) return count;
  count = 0;
  object.traverse((o) => {
    const geometry = o.geometry;
    if (!geometry) return;
    const counted = geometry.index ?? geometry.getAttribute("position");
    if (counted) count += counted.count;
  });
  itemCounts.set(object, Math.max(count, 1));
  return Math.max(count, 1);
}

const centre = new Vector3();
const sphere = new Sphere();
const frustum = new Frustum();
const viewProjection = new Matrix4();

// What one point of a point content costs to draw: its vertex, and the pixels it covers. Points
// keep their size in the world, so near the camera each one fills many pixels, and those pixels,
// not the vertices, are what a close view costs (a software renderer most of all).
function pointCost(object, camera, halfHeight, largestPoint) {
  const geometry = object.geometry;
  if (!geometry.boundingSphere) geometry.computeBoundingSphere();
  sphere.copy(geometry.boundingSphere).applyMatrix4(object.matrixWorld);
  // Out of view it is culled before drawing and costs next to nothing.
  if (!frustum.intersectsSphere(sphere)) return 1;
  const distance = Math.max(sphere.center.distanceTo(camera.position), sphere.radius / 2, camera.near);
  const material = object.material;
  const across = material.sizeAttenuation ? (material.size * halfHeight) / distance : material.size;
  const pixels = Math.min(across, largestPoint);
  return VERTEX_COST + pixels * pixels * shareInView(camera, distance);
}

// About which share of a content's bounding sphere is on screen: its square on the screen
// against the screen.
function shareInView(camera, distance) {
  if (distance <= sphere.radius) return 1;
  centre.copy(sphere.center).applyMatrix4(camera.matrixWorldInverse);
  // Its centre behind the camera: no square to speak of, count all of it.
  if (centre.z >= 0) return 1;
  centre.applyMatrix4(camera.projectionMatrix);
  const half = sphere.radius / (distance * Math.tan((camera.fov * Math.PI) / 360));
  const halfX = half / camera.aspect;
  const across = Math.max(0, Math.min(1, centre.x + halfX) - Math.max(-1, centre.x - halfX));
  const down = Math.max(0, Math.min(1, centre.y + half) - Math.max(-1, centre.y - half));
  return Math.min(1, (across * down) / (4 * halfX * half));
}

// The camera, the root's placement, the grid's scale and the canvas size: when any of them
// changes the picture kept so far is wrong and is drawn again from the start.
function viewKey(renderer, camera, root, grid) {
  return [
    ...camera.matrixWorld.elements,
    ...camera.projectionMatrix.elements,
    ...root.matrixWorld.elements,
    ...grid.scale.toArray(),
    renderer.domElement.width,
    renderer.domElement.height,
  ].join();
}

export function createProgressiveDraw({ renderer, scene, camera, root, grid }) {
  let key = "";
  let restartAsked = true;
  // The next content to draw and, within a point content, the next point.
  let next = 0;
  let offset = 0;
  let budget = FIRST_BUDGET;
  let last = null; // { at, cost } of the frame that drew last
  const uploaded = new WeakSet();
  const gl = renderer.getContext();
  const largestPoint = gl.getParameter(gl.ALIASED_POINT_SIZE_RANGE)?.[1] ?? 64;

  // How much the last frame drew and how long until this one: a frame that took long lowers the
  // budget in proportion, one that used its budget and came back quickly raises it.
  function adjustBudget(now) {
    if (!last) return;
    const took = now - last.at;
    if (took > TARGET_FRAME_MS) {
      budget = Math.max(MIN_BUDGET, Math.min(budget, Math.floor((last.cost * TARGET_FRAME_MS) / took)));
    } else if (took < TARGET_FRAME_MS * 0.75 && last.cost >= budget / 2) {
      budget = Math.min(MAX_BUDGET, Math.floor(budget * 1.25));
    }
    last = null;
  }

  // The contents (and the part of a point content) this frame draws, and what they cost.
  function chooseSlice(children) {
    const halfHeight = renderer.domElement.height / 2;
    frustum.setFromProjectionMatrix(viewProjection.multiplyMatrices(camera.projectionMatrix, camera.matrixWorldInverse));
    const chosen = [];
    let cost = 0;
    while (next < children.length && cost < budget) {
      const object = children[next];
      const each = object.isPoints ? pointCost(object, camera, halfHeight, largestPoint) : VERTEX_COST;
      const left = itemCount(object) - offset;
      if (left * each > budget - cost) {
        // As many points as fit, at least a slice when nothing else is drawn in this frame.
        const fit = Math.max(Math.floor((budget - cost) / each), chosen.length === 0 ? MIN_SLICE : 0);
        if (object.isPoints && fit >= MIN_SLICE && left - fit >= MIN_SLICE) {
          chosen.push({ object, start: offset, count: fit });
          offset += fit;
          cost += fit * each;
          break;
        }
        // A mesh is drawn whole: alone in its frame when it is larger than the budget.
        if (chosen.length > 0) break;
      }
      chosen.push({ object, start: offset, count: object.isPoints ? left : Infinity });
      cost += left * each;
      next += 1;
      offset = 0;
    }
    return { chosen, cost };
  }

  // Draws this frame's slice over the kept picture (or a cleared one when fresh). A point content
  // new to the scene is sent to the GPU in the same pass even when it is not drawn yet or out of
  // view (a draw of no points), so its arrays are let go at once and not held until drawn.
  function draw(fresh) {
    const children = root.children;
    const { chosen, cost } = chooseSlice(children);
    const parts = new Map(chosen.map((part) => [part.object, part]));
    const undo = [];
    for (const child of children) {
      const part = parts.get(child);
      const firstPass = child.isPoints && !uploaded.has(child);
      if (!part && !firstPass) {
        if (child.visible) {
          child.visible = false;
          undo.push(() => (child.visible = true));
        }
        continue;
      }
      if (firstPass) {
        uploaded.add(child);
        const culled = child.frustumCulled;
        child.frustumCulled = false;
        undo.push(() => (child.frustumCulled = culled));
      }
      if (child.isPoints) {
        const geometry = child.geometry;
        const { start, count } = geometry.drawRange;
        geometry.setDrawRange(part ? part.start : 0, part ? part.count : 0);
        undo.push(() => geometry.setDrawRange(start, count));
      }
    }
    const gridShown = grid.visible;
    grid.visible = gridShown && fresh;
    const autoClear = renderer.autoClear;
    renderer.autoClear = fresh;
    try {
      renderer.render(scene, camera);
    } finally {
      renderer.autoClear = autoClear;
      grid.visible = gridShown;
      for (const step of undo) step();
    }
    return cost;
  }

  return {
    // Called every animation frame after the controls moved the camera; draws when the picture is
    // not complete. Returns whether it drew.
    frame(now) {
      adjustBudget(now);
      scene.updateMatrixWorld();
      camera.updateMatrixWorld();
      const current = viewKey(renderer, camera, root, grid);
      const fresh = restartAsked || current !== key;
      if (fresh) {
        key = current;
        restartAsked = false;
        next = 0;
        offset = 0;
      } else if (next >= root.children.length) {
        return false;
      }
      last = { at: now, cost: draw(fresh) };
      return true;
    },
    // Something the key does not see changed (a content's material, say): draw it all again.
    restart() {
      restartAsked = true;
    },
    get complete() {
      return !restartAsked && next >= root.children.length;
    },
    get budget() {
      return budget;
    },
  };
}
