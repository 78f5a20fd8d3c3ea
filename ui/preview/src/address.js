// Where the viewer reads the result from: the query of its own address and the asset base.

const PREVIEW_BASE_HTTP = "http://vaxo-preview.localhost";
const PREVIEW_BASE_SCHEME = "vaxo-preview://localhost";
const LOOPBACK_HOSTS = new Set(["localhost", "127.0.0.1"]);

export function readViewerQuery(href) {
  const params = new URL(href).searchParams;
  return {
    job: params.get("job") || "",
    format: params.get("format") || "",
    assetBase: params.get("assetBase") || "",
  };
}

// encodeURIComponent leaves !'()* alone; the job id must keep only unreserved characters as they are.
export function encodeJobId(job) {
  return encodeURIComponent(job).replace(/[!'()*]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase());
}

// The web view reaches a custom scheme as an http host on Windows and Android, directly elsewhere.
export function previewSchemeBase(platformText) {
  return /windows|android/i.test(platformText) ? PREVIEW_BASE_HTTP : PREVIEW_BASE_SCHEME;
}

export function platformDescription(nav) {
  return [nav?.userAgentData?.platform, nav?.platform, nav?.userAgent].filter(Boolean).join(" ");
}

// An assetBase from the query is only trusted when the viewer itself runs on a loopback host (tests, development).
export function assetBaseFor({ pageHref, job, assetBase, platformText }) {
  const page = new URL(pageHref);
  if (assetBase && LOOPBACK_HOSTS.has(page.hostname)) {
    return new URL(assetBase, page).href;
  }
  return previewSchemeBase(platformText) + "/" + encodeJobId(job) + "/";
}
