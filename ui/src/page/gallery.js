// The job history dialog's page side: open, close, search. The bridge supplies the list.

const SEARCH_DEBOUNCE_MS = 200;
let searchTimer = null;

export function openGallery() {
  const overlay = document.getElementById("gallery-overlay");
  if (!overlay) return;
  overlay.classList.add("show");
  refresh();
}

export function closeGallery() {
  const overlay = document.getElementById("gallery-overlay");
  if (overlay) overlay.classList.remove("show");
}

export function onGallerySearch() {
  if (searchTimer) clearTimeout(searchTimer);
  searchTimer = setTimeout(() => {
    searchTimer = null;
    refresh();
  }, SEARCH_DEBOUNCE_MS);
}

function refresh() {
  if (typeof globalThis.refreshGallery === "function") globalThis.refreshGallery();
}

// The web version's list; the desktop bridge replaces it with the host's job list.
export async function refreshGallery() {
  const grid = document.getElementById("gallery-grid");
  if (!grid) return;
  const message = document.createElement("div");
  message.id = "gallery-empty";
  message.className = "gallery-empty";
  message.textContent = "暂无本地转换任务。";
  grid.replaceChildren(message);
}

export function setGalleryTab() {
  return refresh();
}
