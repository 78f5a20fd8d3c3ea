// The address of the result viewer for one job, or null for formats it cannot show.

import { previewableFormats } from "./constants.js";
import { canonicalFormat } from "./format-table.js";

export function viewerAddress(jobId, format) {
  const name = canonicalFormat(format);
  if (!previewableFormats.includes(name)) return null;
  return "./preview/index.html?" + new URLSearchParams({ job: String(jobId), format: name }).toString();
}
