// The one glTF loader of the viewer: no Draco, KTX2 or meshopt decoder, so such models fail like any other.
import { TextureLoader } from "three";
import { GLTFLoader } from "three/examples/jsm/loaders/GLTFLoader.js";

const loader = new GLTFLoader();

// Images are read through image elements, as the page policy expects (img-src allows data:, blob: and the preview
// scheme; connect-src allows no data: or blob:), instead of the loader's default fetch of object and data URLs.
loader.register((parser) => {
  const images = new TextureLoader(parser.options.manager);
  images.setCrossOrigin(parser.options.crossOrigin);
  parser.textureLoader = images;
  return { name: "vaxo_images_as_elements" };
});

export async function loadModelScene(address) {
  const gltf = await loader.loadAsync(address);
  return gltf.scene ?? null;
}

// External references of an embedded model (buffers, images) resolve against resourceBase.
export async function parseModelScene(buffer, resourceBase) {
  const gltf = await loader.parseAsync(buffer, resourceBase);
  return gltf.scene ?? null;
}
