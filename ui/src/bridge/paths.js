// Path pieces the bridge shows or suggests; paths may use either separator.

export function lastSegment(path) {
  const text = path === null || path === undefined ? "" : String(path);
  const cut = Math.max(text.lastIndexOf("/"), text.lastIndexOf("\\"));
  return text.slice(cut + 1);
}

export function stemOf(path) {
  let name = lastSegment(path);
  if (!name) return "input";
  const dot = name.lastIndexOf(".");
  if (dot >= 0) name = name.slice(0, dot);
  return name || "input";
}
