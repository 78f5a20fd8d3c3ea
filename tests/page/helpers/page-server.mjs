// Serves the freshly built page assets on loopback, as the window shell serves them
// (content type by extension, the content security policy on HTML), and passes the
// test host's own routes (/__invoke/, /__picker, /__preview/) through to it.
import { readFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";

export const POLICY =
  "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data: blob: vaxo-preview: http://vaxo-preview.localhost; font-src 'self' data:; " +
  "connect-src 'self' ipc: http://ipc.localhost vaxo-preview: http://vaxo-preview.localhost; frame-src 'self'; " +
  "object-src 'none'; base-uri 'self'; form-action 'none'; worker-src 'self' blob:";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".txt": "text/plain; charset=utf-8",
  ".json": "application/json",
};

async function pass(req, res, hostOrigin) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  const headers = { ...req.headers };
  delete headers.host;
  delete headers.connection;
  try {
    const upstream = await fetch(hostOrigin + req.url, {
      method: req.method,
      headers,
      body: req.method === "GET" || req.method === "HEAD" ? undefined : Buffer.concat(chunks),
    });
    const body = Buffer.from(await upstream.arrayBuffer());
    const out = {};
    upstream.headers.forEach((value, key) => {
      if (!["content-encoding", "content-length", "transfer-encoding", "connection"].includes(key)) out[key] = value;
    });
    res.writeHead(upstream.status, out);
    res.end(body);
  } catch (error) {
    res.writeHead(502, { "Content-Type": "text/plain" });
    res.end("test host unreachable: " + error.message);
  }
}

export async function startPageServer(assetDir, { hostOrigin = null } = {}) {
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (hostOrigin && /^\/__(invoke|picker|preview)(\/|$)/.test(url.pathname)) return pass(req, res, hostOrigin);
    let rel = decodeURIComponent(url.pathname);
    if (rel === "/") rel = "/index.html";
    const file = path.join(assetDir, path.normalize(rel));
    if (!file.startsWith(assetDir + path.sep)) {
      res.writeHead(404);
      return res.end();
    }
    try {
      const body = await readFile(file);
      const type = TYPES[path.extname(file)] || "application/octet-stream";
      const headers = { "Content-Type": type, "Cache-Control": "no-store" };
      if (type.startsWith("text/html")) headers["Content-Security-Policy"] = POLICY;
      res.writeHead(200, headers);
      res.end(body);
    } catch {
      res.writeHead(404, { "Content-Type": "text/plain" });
      res.end("not found");
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    origin: "http://127.0.0.1:" + server.address().port,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
