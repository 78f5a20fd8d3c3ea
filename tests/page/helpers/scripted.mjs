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

// A scripted job system: each submitted job runs for two polls and ends ready, or
// failed when its input path contains "fail". Picker answers come from
// window.__picks (input) and window.__saves (output); exports are recorded.
export function jobCommands() {
  return `(() => {
    const jobs = {};
    let seq = 0;
    const pub = (j) => { const o = { ...j }; for (const k of Object.keys(o)) if (k.startsWith("__")) delete o[k]; return o; };
    window.__picks = [];
    window.__saves = [];
    window.__exports = [];
    window.__jobs = jobs;
    return {
      pick_input_path: () => (window.__picks.length ? window.__picks.shift() : null),
      pick_output_path: () => (window.__saves.length ? window.__saves.shift() : null),
      agent_scope_open: ({ path }) => ({ scope_id: "scope-" + path.length, expires_at: 1900000000 }),
      submit_conversion: ({ request }) => {
        const id = "job-1700000000-" + ++seq;
        jobs[id] = { job_id: id, input: request.input, to: request.to, format: request.format, overwrite: request.overwrite,
          status: "queued", progress: 0, message: "", attempts: 0, stdout: "", stderr: "",
          created_at: 1700000000, started_at: 0, finished_at: 0, __polls: 0, __request: request };
        return pub(jobs[id]);
      },
      get_job: ({ jobId }) => {
        const j = jobs[jobId];
        if (!j) return null;
        j.__polls += 1;
        if (j.__polls === 1) Object.assign(j, { status: "running", progress: 50, message: "converting", started_at: 1700000010 });
        else if (/fail/.test(j.input)) Object.assign(j, { status: "failed", progress: 50, stderr: "engine failed: bad input", finished_at: 1700000011 });
        else Object.assign(j, { status: "ready", progress: 100, message: "done", finished_at: 1700000012,
          stdout: JSON.stringify({ size_bytes: 4096, tile_count: 3 }) });
        return pub(j);
      },
      export_artifact: ({ request }) => {
        window.__exports.push(request);
        if (/exists/.test(request.destination)) throw "OUTPUT_CONFLICT: 目标已存在，未覆盖: " + request.destination;
        return { export_id: "export-1", job_id: request.job_id, success: true, destination: request.destination, subject_id: null, message: "已保存到本地" };
      },
      export_batch: ({ request }) => {
        window.__exports.push(request);
        return { success: true, exported: request.job_ids.length, failed: 0, results: [] };
      },
    };
  })()`;
}
