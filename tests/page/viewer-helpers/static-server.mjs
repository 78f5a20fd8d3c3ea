// A loopback HTTP server for viewer tests: the built viewer under / and result files under /files/<set>/.
// It logs every request of a file set in order and tracks how many were in flight at once.
import { readFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".json": "application/json" };

// csp: a Content-Security-Policy header for the HTML pages, as the window serves them.
export async function startStaticServer(distDir, { csp = null } = {}) {
  const sets = new Map();
  let inFlight = 0;

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    let pathname;
    try {
      pathname = decodeURIComponent(url.pathname);
    } catch {
      return answer(res, 400, "bad path");
    }
    const match = /^\/files\/([^/]+)\/(.*)$/.exec(pathname);
    if (!match) return serveDist(distDir, pathname, res, csp);

    const set = sets.get(match[1]);
    if (!set) return answer(res, 404, "no such file set");
    set.log.push(match[2]);
    inFlight += 1;
    set.maxInFlight = Math.max(set.maxInFlight, inFlight);
    try {
      if (set.delayMs) await new Promise((r) => setTimeout(r, set.delayMs));
      const body = set.lookup(match[2]);
      if (body == null) return answer(res, 404, "not found: " + match[2]);
      if (body.status) return answer(res, body.status, body.body ?? "");
      res.writeHead(200, {
        "Content-Type": "application/octet-stream",
        "Cache-Control": "no-store",
        "Access-Control-Allow-Origin": "*",
      });
      res.end(body);
    } finally {
      inFlight -= 1;
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = server.address().port;

  return {
    port,
    origin: "http://127.0.0.1:" + port,
    // files: a Map or object of path -> Buffer | {status, body}, or a function of the path;
    // delayMs holds each answer back so that overlapping requests would show in maxInFlight.
    mount(name, files, { delayMs = 0 } = {}) {
      const lookup =
        typeof files === "function" ? files : files instanceof Map ? (p) => files.get(p) : (p) => files[p];
      const set = { lookup, log: [], maxInFlight: 0, delayMs };
      sets.set(name, set);
      return { assetBase: "/files/" + name + "/", set };
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

async function serveDist(distDir, pathname, res, csp) {
  const file = path.join(distDir, path.normalize(pathname));
  if (!file.startsWith(distDir + path.sep)) return answer(res, 404, "outside");
  try {
    const body = await readFile(file);
    const headers = { "Content-Type": TYPES[path.extname(file)] || "application/octet-stream" };
    if (csp && file.endsWith(".html")) headers["Content-Security-Policy"] = csp;
    res.writeHead(200, headers);
    res.end(body);
  } catch {
    answer(res, 404, "not found");
  }
}

function answer(res, status, text) {
  res.writeHead(status, { "Content-Type": "text/plain; charset=utf-8", "Access-Control-Allow-Origin": "*" });
  res.end(text);
}
