// The one glTF loader of the viewer: no Draco, KTX2 or meshopt decoder, so such models fail like any other.
import { GLTFLoader } from "three/examples/jsm/loaders/GLTFLoader.js";

const loader = new GLTFLoader();

export async function loadModelScene(address) {
  const gltf = await loader.loadAsync(address);
  return gltf.scene ?? null;
}

// External references of an embedded model (buffers, images) resolve against resourceBase.
export async function parseModelScene(buffer, resourceBase) {
  const gltf = await loader.parseAsync(buffer, resourceBase);
  return gltf.scene ?? null;
}
