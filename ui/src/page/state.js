// Page-wide state. Each name is also a page global, because the bridge and inline
// controls reach the page by name.

export const page = {
  FORMATS: [],
  EDGES: [],
  GRAPH: null,
  CANVAS: null,
  SELECTED_NODE: null,
  DEFAULT_OUTPUT_NODE: null,
  AUTH_CONFIG: null,
  CURRENT_USER: null,
  DESKTOP_AUTH_POLL_TIMER: null,
  DESKTOP_AUTH_POLL_DEADLINE: 0,
  AUTH_FOCUS_REFRESH_PENDING: false,
};

// Layout state kept by the preview pane and the resizers.
export const layout = {
  previewMaximized: false,
  savedPreviewHeight: "",
  sidebarWidth: 260,
  inspectorWidth: 360,
};

export function exposeState() {
  for (const name of Object.keys(page)) {
    Object.defineProperty(globalThis, name, {
      get: () => page[name],
      set: (value) => {
        page[name] = value;
      },
      enumerable: true,
      configurable: true,
    });
  }
}

export const CATEGORY_COLOR = Object.freeze({
  mesh: "#1E76B9",
  volumetric: "#F4B846",
  "gis-3d": "#0F5EA8",
  "gis-vector": "#D67369",
  pointcloud: "#6FA8DC",
  document: "#2F7A62",
});

// Sidebar icon style per category: filled or not, letter colour.
export const CATEGORY_ICON = Object.freeze({
  mesh: { fill: true, letter: "#fff" },
  volumetric: { fill: true, letter: "#000" },
  "gis-3d": { fill: true, letter: "#fff" },
  "gis-vector": { fill: true, letter: "#fff" },
  pointcloud: { fill: true, letter: "#fff" },
  document: { fill: false, letter: "#000" },
});

export function categoryColor(category) {
  return CATEGORY_COLOR[category] || "#000000";
}

export function hasCapability(format, capability) {
  return Boolean(format && Array.isArray(format.capabilities) && format.capabilities.includes(capability));
}
