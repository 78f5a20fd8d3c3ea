// The page functions the bridge calls when they exist.

export function pageLog(level, message) {
  const log = globalThis.log;
  if (typeof log === "function") log(level, message);
}

export function pageToast(level, message) {
  const toast = globalThis.toast;
  if (typeof toast === "function") toast(level, message);
}

export function pageRedraw() {
  const canvas = globalThis.CANVAS;
  if (canvas && typeof canvas.setDirty === "function") canvas.setDirty(true, true);
}
