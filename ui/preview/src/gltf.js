// The one glTF loader of the viewer: no Draco, KTX2 or meshopt decoder, so such models fail like any other.
import { TextureLoader } from "three";
import { GLTFLoader } from "three/examples/jsm/loaders/GLTFLoader.js";

const loader = new GLTFLoader();

// Images are read through image elements, as the page policy expects (img-src allows data:, blob: and the preview
// scheme; connect-src allows no data: or blob:), instead of the loader's default fetch of object and data URLs.
// Buffers embedded as data URIs are decoded here for the same reason: the policy lets no fetch read a data: URI.
loader.register((parser) => {
  const images = new TextureLoader(parser.options.manager);
  images.setCrossOrigin(parser.options.crossOrigin);
  parser.textureLoader = images;
  parser.fileLoader = withDataUris(parser.fileLoader);
  return { name: "vaxo_images_as_elements" };
});

function withDataUris(files) {
  const wrapped = Object.create(files);
  wrapped.load = (url, onLoad, onProgress, onError) => {
    if (!/^data:/i.test(url)) return files.load(url, onLoad, onProgress, onError);
    let bytes;
    try {
      bytes = dataUriBytes(url);
    } catch (error) {
      onError?.(error);
      return undefined;
    }
    queueMicrotask(() => onLoad(bytes));
    return undefined;
  };
  return wrapped;
}

// glTF embeds buffers only as base64: data:[<media type>];base64,<data>
function dataUriBytes(uri) {
  const comma = uri.indexOf(",");
  if (comma < 0 || !/;base64$/i.test(uri.slice(5, comma))) throw new Error("unsupported data URI");
  return Uint8Array.from(atob(uri.slice(comma + 1)), (c) => c.charCodeAt(0)).buffer;
}

export async function loadModelScene(address) {
  const gltf = await loader.loadAsync(address);
  return gltf.scene ?? null;
}

// External references of an embedded model (buffers, images) resolve against resourceBase.
export async function parseModelScene(buffer, resourceBase) {
  const gltf = await loader.parseAsync(buffer, resourceBase);
  return gltf.scene ?? null;
}
