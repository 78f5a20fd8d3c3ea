// Opens the application page in a fresh browser context with the shell's invoke
// function in place: a fetch of the test host's POST /__invoke/<command>, or, for a
// command given a scripted answer, that answer.
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { ARTIFACTS, buildAssetsOnce } from "./assets.mjs";
import { startPageServer } from "./page-server.mjs";

// Runs in the page before any page script. __VAXO_TEST__.scripted holds the commands
// answered in the page (functions of the argument object, returning a value or a
// promise; a throw or rejection is the host's refusal with that text).
function shellScript(token) {
  const nativeFetch = window.fetch.bind(window);
  const state = { scripted: {}, calls: [], confirmAnswer: true, confirmed: [] };
  window.__VAXO_TEST__ = state;
  async function invoke(command, args) {
    state.calls.push({ command, args: JSON.parse(JSON.stringify(args ?? {})), at: Date.now() });
    const scripted = state.scripted[command];
    if (scripted) return scripted(args ?? {});
    if (!token) throw "no scripted answer for " + command;
    const res = await nativeFetch("/__invoke/" + command, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Test-Token": token },
      body: JSON.stringify(args ?? {}),
    });
    const body = await res.json();
    if (res.status === 200) return body;
    throw typeof body === "string" ? body : JSON.stringify(body);
  }
  window.__VAXO_SHELL__ = Object.freeze({ core: Object.freeze({ invoke }) });
  window.confirm = (message) => {
    state.confirmed.push(String(message));
    return Promise.resolve(state.confirmAnswer);
  };
  window.alert = () => {};
}

let serverFor = new Map();

// The freshly built assets, passing the host's routes through; with VAXO_PAGE_ASSETS=host
// the page is taken from the test host's own embedded copy instead.
async function pageServer(host) {
  if (host && process.env.VAXO_PAGE_ASSETS === "host") return { origin: host.origin, close: async () => {} };
  const key = host ? host.origin : "";
  if (!serverFor.has(key)) {
    const assets = await buildAssetsOnce();
    serverFor.set(key, startPageServer(assets, { hostOrigin: host ? host.origin : null }));
  }
  return serverFor.get(key);
}

export async function closePageServers() {
  const servers = [...serverFor.values()];
  serverFor = new Map();
  for (const server of servers) await (await server).close();
}

/**
 * options.host: a started test host, or null for a page answered only by scripted commands.
 * options.scripted: source text of an object literal of command functions, evaluated in the page.
 * options.before: source text run in the page after the shell script (page globals such as VAXO_LOCALE).
 * options.noShell: no invoke function at all, as in a plain browser.
 * options.clock: install playwright's fake clock before the page loads.
 */
export async function openApp(
  browser,
  { host = null, scripted = null, before = null, deviceScaleFactor = 1, viewport, noShell = false, clock = false } = {},
) {
  const server = await pageServer(host);
  const context = await browser.newContext({
    viewport: viewport || { width: 1280, height: 820 },
    deviceScaleFactor,
    locale: "zh-CN",
  });
  if (!noShell) await context.addInitScript(`(${shellScript.toString()})(${JSON.stringify(host ? host.token : null)});`);
  if (scripted) await context.addInitScript(`Object.assign(window.__VAXO_TEST__.scripted, (${scripted}));`);
  if (before) await context.addInitScript(before);
  const page = await context.newPage();
  if (clock) await page.clock.install();
  const requests = [];
  page.on("request", (request) => requests.push(request.url()));
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  await page.goto(server.origin + "/", { waitUntil: "load" });
  return { context, page, origin: server.origin, requests, errors };
}

// openApp, resolving once the page's start-up has ended.
export async function openStarted(browser, options) {
  const app = await openApp(browser, options);
  await waitForStartup(app.page);
  return app;
}

// The start-up has ended once the log shows the ready line or the catalogue failed.
export async function waitForStartup(page) {
  await page.waitForFunction(() => {
    const badge = document.getElementById("desktop-engine-state");
    const settled = badge && badge.textContent !== "正在检查引擎";
    const lines = [...document.querySelectorAll("#log-content > div")].map((d) => d.textContent);
    return settled && lines.some((t) => t.includes("就绪 ·") || t.includes("加载格式定义..."));
  });
  await page.waitForFunction(() => !!window.CANVAS || document.querySelectorAll("#log-content > div").length >= 2, null, {
    timeout: 5000,
  }).catch(() => {});
}

export async function logLines(page) {
  return page.$$eval("#log-content > div", (lines) => lines.map((line) => line.textContent.replace(/^\[[^\]]*\] /, "")));
}

export async function waitForLog(page, predicateSource, timeout = 30_000) {
  await page.waitForFunction(
    (src) => {
      const test = new Function("line", "return (" + src + ")(line);");
      return [...document.querySelectorAll("#log-content > div")].some((d) => test(d.textContent.replace(/^\[[^\]]*\] /, "")));
    },
    predicateSource,
    { timeout },
  );
}

export async function calls(page, command) {
  return page.evaluate((name) => window.__VAXO_TEST__.calls.filter((c) => !name || c.command === name), command);
}

// The frame whose address contains `part`, once it has navigated there: an iframe whose src was
// just set is still at about:blank (or not yet attached) until its navigation commits.
export async function frameAt(page, part, timeout = 30_000) {
  const wanted = (frame) => frame.url().includes(part);
  const found = page.frames().find(wanted);
  if (found) return found;
  return page.waitForEvent("framenavigated", { predicate: wanted, timeout });
}

// Every request stays on the page's own origin, the preview scheme, data: or blob:.
export function foreignRequests(requests, origin) {
  return requests.filter((url) => {
    if (url.startsWith(origin + "/")) return false;
    return !/^(data:|blob:|vaxo-preview:|http:\/\/vaxo-preview\.localhost\/|about:blank)/.test(url);
  });
}

export async function screenshot(page, name) {
  await mkdir(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name + ".png");
  await page.screenshot({ path: file });
  return file;
}
