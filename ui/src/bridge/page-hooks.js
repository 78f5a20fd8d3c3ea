// The page functions the bridge calls when they exist.

export function pageLog(level, message) {
  const log = globalThis.log;
  if (typeof log === "function") log(level, message);
}

export function pageRedraw() {
  const canvas = globalThis.CANVAS;
  if (canvas && typeof canvas.setDirty === "function") canvas.setDirty(true, true);
}
