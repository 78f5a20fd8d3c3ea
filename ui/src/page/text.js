// Text helpers the page's views and actions share: markup-safe text and a path's last part.

export function escapeHtml(s) {
  if (s === undefined || s === null) return "";
  return String(s)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

export function pathLeaf(rawPath) {
  const text = rawPath === undefined || rawPath === null ? "" : String(rawPath);
  const parts = text.split(/[\\/]/);
  return parts[parts.length - 1] || "converted";
}
