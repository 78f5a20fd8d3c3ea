// Scripted host answers for page tests that need no engine: a small manifest and the
// commands the page calls at start-up. Each is source text evaluated in the page.

export const MANIFEST = {
  formats: {
    inputs: ["glb", "gltf", "obj", "udbx", "shp", "geojson", "las", "osgb", "pdf"],
    outputs: ["glb", "gltf", "3dtiles", "udbx", "geojson", "shp", "kml", "cesium-terrain", "docx"],
  },
  metadata: {
    capability_directions: [
      { id: "glb-gltf", source: "glb", target: "gltf", status: "released", via: [], validation: "t1" },
      { id: "glb-udbx", source: "glb", target: "udbx", status: "validated", via: [], validation: null },
      { id: "udbx-3dtiles", source: "udbx", target: "3dtiles", status: "implemented", via: [] },
      { id: "gltf-3dtiles", source: "gltf", target: "3dtiles", status: "released", via: [] },
      { id: "obj-3dtiles", source: "obj", target: "3dtiles", status: "validated", via: [] },
      { id: "shp-geojson", source: "shp", target: "geojson", status: "released", via: [] },
      { id: "geojson-kml", source: "json", target: "kml", status: "released", via: [] },
      { id: "las-3dtiles", source: "las", target: "3dtiles", status: "validated", via: [] },
      { id: "osgb-3dtiles", source: "osgb", target: "3dtiles", status: "validated", via: [] },
      { id: "shp-terrain", source: "shp", target: "cesium-terrain", status: "implemented", via: [] },
    ],
  },
};

// The commands every page start-up calls, with a signed-out account and nothing pending.
export function startupCommands(manifest = MANIFEST) {
  return `{
    engine_manifest: () => ({ available: true, output: ${JSON.stringify(JSON.stringify(manifest))} }),
    auth_config: () => ({ enabled: true, mode: "authorization_code_pkce" }),
    auth_status: () => ({ authenticated: false, subject_id: null, username: null, display_name: null, email: null, expires_at: null }),
    agent_pending_approvals: () => ({ items: [] }),
  }`;
}

// Merges object-literal sources; later entries win.
export function commands(...sources) {
  return "Object.assign({}, " + sources.map((s) => "(" + s + ")").join(", ") + ")";
}
