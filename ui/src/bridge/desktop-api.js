// VAXODesktop: the host operations the page may call, each answering a promise.

import { invokeCommand } from "./host.js";
import { stemOf } from "./paths.js";
import { connectZephel } from "./agent-controls.js";

function pickOutputPath(to, suggestedName, options) {
  const args = { to, suggestedName: stemOf(suggestedName), batch: Boolean(options && options.batch) };
  const suggestedPath = options ? options.suggestedPath : undefined;
  if (typeof suggestedPath === "string" && suggestedPath.trim()) args.suggestedPath = suggestedPath.trim();
  return invokeCommand("pick_output_path", args);
}

export function createDesktopApi() {
  return Object.freeze({
    pickOutputPath,
    exportArtifact: (jobId, destination, overwrite) =>
      invokeCommand("export_artifact", { request: { job_id: jobId, destination, overwrite: overwrite === true } }),
    exportBatch: (jobIds, destination, overwrite) =>
      invokeCommand("export_batch", { request: { job_ids: jobIds, destination, overwrite: overwrite === true } }),
    revealExportedOutput: (jobId) => invokeCommand("reveal_exported_output", { jobId }),
    authStatus: () => invokeCommand("auth_status", {}),
    authLoginStart: () => invokeCommand("auth_login_start", {}),
    authRegisterStart: () => invokeCommand("auth_register_start", {}),
    authLogout: () => invokeCommand("auth_logout", {}),
    openFileScope: (path) => invokeCommand("agent_scope_open", { path }),
    openOutputScope: (path) => invokeCommand("agent_output_scope_open", { path }),
    connectZephel,
  });
}
