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
import { createProgressiveDraw } from "./progressive-draw.js";

const BACKGROUND = 0x171918;

export function createStage(viewport) {
  // The picture is built up over several frames, so the canvas keeps it between them.
  const renderer = new WebGLRenderer({ antialias: true, alpha: false, preserveDrawingBuffer: true });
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

  // A frame draws only what the picture still lacks: the contents that arrived since the last
  // frame, or, after the view changed, the next slice of everything (see progressive-draw.js).
  const drawing = createProgressiveDraw({ renderer, scene, camera, root, grid });
  const invalidate = () => drawing.restart();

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

  // Shader programs are built before their first draw, off the main thread where the browser can
  // (parallel shader compilation): built at the first draw, the page waited for them.
  const prepare = (object) => renderer.compileAsync(object, camera, scene);
  let programsReady = false;
  prepare(scene).then(() => {
    programsReady = true;
  });

  renderer.setAnimationLoop((now) => {
    controls.update();
    if (programsReady) drawing.frame(now);
  });

  return {
    renderer, scene, root, grid, camera, controls, invalidate, prepare,
    // Whether everything loaded so far is in the picture.
    get drawn() {
      return drawing.complete;
    },
  };
}
