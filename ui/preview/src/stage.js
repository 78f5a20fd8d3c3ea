// Renderer, scene, camera and controls: set up once, then redrawn every animation frame.
import {
  ACESFilmicToneMapping,
  DirectionalLight,
  GridHelper,
  Group,
  HemisphereLight,
  PerspectiveCamera,
  Scene,
  SRGBColorSpace,
  WebGLRenderer,
} from "three";
import { OrbitControls } from "three/examples/jsm/controls/OrbitControls.js";

const BACKGROUND = 0x171918;

export function createStage(viewport) {
  const renderer = new WebGLRenderer({ antialias: true, alpha: false });
  renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
  renderer.setClearColor(BACKGROUND, 1);
  renderer.outputColorSpace = SRGBColorSpace;
  renderer.toneMapping = ACESFilmicToneMapping;
  renderer.toneMappingExposure = 1.05;
  viewport.appendChild(renderer.domElement);

  const scene = new Scene();
  const root = new Group();
  scene.add(root);
  scene.add(new HemisphereLight(0xf7fff9, 0x313934, 2.2));
  const sun = new DirectionalLight(0xffffff, 2.4);
  sun.position.set(4, 7, 5);
  scene.add(sun);
  const grid = new GridHelper(20, 20, 0x56615a, 0x303632);
  grid.material.transparent = true;
  grid.material.opacity = 0.42;
  scene.add(grid);

  const camera = new PerspectiveCamera(45, 1, 0.01, 1e9);
  camera.position.set(6, 5, 7);
  const controls = new OrbitControls(camera, renderer.domElement);
  controls.enableDamping = true;
  controls.dampingFactor = 0.08;
  controls.screenSpacePanning = true;
  controls.target.set(0, 0, 0);
  controls.update();

  // A frame is drawn when something changed (the view moved, content arrived, the size changed):
  // a large point cloud costs a lot to draw, and drawing it again unchanged on every frame took the
  // page's time from input and from the loading of the next contents.
  let dirty = true;
  const invalidate = () => {
    dirty = true;
  };
  controls.addEventListener("change", invalidate);

  const fitToViewport = () => {
    const width = Math.max(1, viewport.clientWidth);
    const height = Math.max(1, viewport.clientHeight);
    renderer.setSize(width, height, false);
    camera.aspect = width / height;
    camera.updateProjectionMatrix();
    invalidate();
  };
  fitToViewport();
  new ResizeObserver(fitToViewport).observe(viewport);

  renderer.setAnimationLoop(() => {
    controls.update();
    if (!dirty) return;
    dirty = false;
    renderer.render(scene, camera);
  });

  return { renderer, scene, root, grid, camera, controls, invalidate };
}
