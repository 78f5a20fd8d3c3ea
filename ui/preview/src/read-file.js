// Plain GET reads of result files; the preview scheme answers every request from disk, so nothing is cached.

export async function readFile(address) {
  const response = await fetch(address);
  if (!response.ok) {
    throw new Error("读取失败 (" + response.status + "): " + address);
  }
  return response.arrayBuffer();
}

export async function readTilesetJson(address) {
  const response = await fetch(address);
  if (!response.ok) {
    throw new Error("无法读取 tileset.json (" + response.status + ")");
  }
  const tileset = await response.json();
  if (!tileset || typeof tileset !== "object" || !tileset.root) {
    throw new Error("tileset.json 缺少 root");
  }
  return tileset;
}

export function directoryOf(address) {
  return new URL(".", address).href;
}
