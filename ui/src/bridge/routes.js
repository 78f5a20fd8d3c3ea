// The page's same-origin requests under "/api/", answered from host commands.

import { failureText, invokeCommand, isDesktop } from "./host.js";
import { browserCatalogue, catalogueFromManifestAnswer } from "./catalogue.js";
import { runConversion } from "./conversion-run.js";

const NOT_IN_DESKTOP = "此 Web API 未进入免费离线桌面运行链";

export function jsonResponse(value, status) {
  return new Response(JSON.stringify(value), {
    status: status || 200,
    headers: { "Content-Type": "application/json" },
  });
}

async function authConfig() {
  try {
    return jsonResponse(await invokeCommand("auth_config", {}));
  } catch (error) {
    return jsonResponse({ enabled: false, detail: failureText(error) }, 503);
  }
}

async function authMe() {
  try {
    const status = await invokeCommand("auth_status", {});
    const body = status && typeof status === "object" ? { ...status } : {};
    body.anonymous = !body.authenticated;
    return jsonResponse(body);
  } catch (error) {
    return jsonResponse({ anonymous: true, detail: failureText(error) });
  }
}

async function formats() {
  try {
    if (!isDesktop()) return jsonResponse(browserCatalogue());
    const manifest = await invokeCommand("engine_manifest", {});
    return jsonResponse(catalogueFromManifestAnswer(manifest));
  } catch (error) {
    return jsonResponse({ detail: failureText(error) }, 503);
  }
}

async function healthCpp() {
  try {
    return jsonResponse(await invokeCommand("engine_manifest", {}));
  } catch (error) {
    return jsonResponse({ available: false, output: failureText(error) }, 503);
  }
}

async function convert(init) {
  try {
    const text = init && init.body !== undefined && init.body !== null ? String(init.body) : "";
    const request = text ? JSON.parse(text) : {};
    const result = await runConversion(request);
    return jsonResponse(result.body, result.status);
  } catch (error) {
    return jsonResponse({ detail: failureText(error) }, 500);
  }
}

function route(path, method, init) {
  switch (path) {
    case "/api/auth/config":
      return authConfig();
    case "/api/auth/me":
      return authMe();
    case "/api/formats":
      return formats();
    case "/api/health/cpp":
      return healthCpp();
    case "/api/convert":
      if (method === "POST") return convert(init);
      break;
    case "/api/materials":
    case "/api/demos":
    case "/api/gallery":
      return Promise.resolve(jsonResponse([]));
    default:
      break;
  }
  return Promise.resolve(jsonResponse({ detail: NOT_IN_DESKTOP }, 501));
}

function sameOrigin(url) {
  // Compared by scheme and host: a custom scheme has an opaque origin ("null").
  return url.protocol === location.protocol && url.host === location.host;
}

export function installFetchBridge() {
  const nativeFetch = globalThis.fetch;
  globalThis.fetch = function bridgedFetch(input, init) {
    const raw = typeof input === "string" ? input : input && input.url;
    if (!raw) return nativeFetch.apply(globalThis, arguments);
    let url;
    try {
      url = new URL(raw, location.href);
    } catch {
      return nativeFetch.apply(globalThis, arguments);
    }
    if (!sameOrigin(url) || !url.pathname.startsWith("/api/")) return nativeFetch.apply(globalThis, arguments);
    const method = String((init && init.method) || "GET").toUpperCase();
    return route(url.pathname, method, init);
  };
  return nativeFetch;
}
