// Files dropped on the page from the file manager. A browser hands the page the dropped
// files' URI list; the desktop window keeps file addresses from the page and hands the
// paths over itself, as the event FILE_DROP_EVENT just before the page's drop event.

import { isDesktop } from "./host.js";

export const FILE_DROP_EVENT = "vaxo-file-drop";

// How long the page waits for the window's paths after its drop event, and how long
// paths that no drop event took stay valid.
export const dropTiming = { waitMs: 1000, keepMs: 2000 };

let pending = null;
let waiter = null;

function takePending() {
  if (!pending || Date.now() - pending.at > dropTiming.keepMs) {
    pending = null;
    return [];
  }
  const paths = pending.paths;
  pending = null;
  return paths;
}

export function installFileDropChannel() {
  window.addEventListener(FILE_DROP_EVENT, (event) => {
    const detail = event.detail;
    const paths = detail && Array.isArray(detail.paths) ? detail.paths.filter((p) => typeof p === "string" && p) : [];
    if (paths.length === 0) return;
    pending = { paths, at: Date.now() };
    if (waiter) waiter();
  });
}

// RFC 8089: a file URL with an empty host or "localhost"; the path decoded as UTF-8.
export function pathFromFileUrl(text) {
  let url;
  try {
    url = new URL(String(text).trim());
  } catch {
    return null;
  }
  if (url.protocol !== "file:" || (url.hostname !== "" && url.hostname !== "localhost")) return null;
  try {
    const path = decodeURIComponent(url.pathname);
    return path.startsWith("/") && !path.includes("\0") ? path : null;
  } catch {
    return null;
  }
}

// The paths in a URI list (comment lines start with "#"), file URLs only.
export function pathsFromUriList(text) {
  return String(text || "")
    .split(/\r?\n/)
    .filter((line) => line.trim() && !line.startsWith("#"))
    .map(pathFromFileUrl)
    .filter(Boolean);
}

// Whether a drag carries files (readable only on drop, the types already while dragging).
export function isFileDrag(dataTransfer) {
  if (!dataTransfer || !dataTransfer.types) return false;
  const types = [...dataTransfer.types];
  return types.includes("Files") || types.includes("text/uri-list");
}

// The paths the drop's own data names, and whether that data named anything at all (a web
// link is not a file; a list the web view keeps to itself names nothing).
function pathsInData(dataTransfer) {
  if (!dataTransfer) return { paths: [], named: false };
  const list = dataTransfer.getData("text/uri-list");
  const listed = pathsFromUriList(list);
  if (listed.length || list.trim()) return { paths: listed, named: true };
  const text = dataTransfer.getData("text/plain");
  const written = pathsFromUriList(text);
  return { paths: written, named: written.length > 0 };
}

function waitForWindowPaths() {
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      waiter = null;
      resolve(takePending());
    }, dropTiming.waitMs);
    waiter = () => {
      clearTimeout(timer);
      waiter = null;
      resolve(takePending());
    };
  });
}

// The local paths of a drop: from the drop's own data, else from the window.
export async function droppedFilePaths(dataTransfer) {
  const own = pathsInData(dataTransfer);
  if (own.named) {
    pending = null;
    return own.paths;
  }
  const early = takePending();
  if (early.length || !isDesktop()) return early;
  return waitForWindowPaths();
}
