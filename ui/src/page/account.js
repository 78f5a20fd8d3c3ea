// The header's account area: sign-in, registration, sign-out and the sign-in poll.

import { page } from "./state.js";
import { log } from "./log.js";

export const authTiming = { pollMs: 1000, windowMs: 300_000 };

async function readJson(url) {
  const response = await fetch(url);
  const body = await response.json();
  if (!body || typeof body !== "object") throw new Error("not an object");
  return body;
}

function signedIn() {
  return Boolean(page.CURRENT_USER && page.CURRENT_USER.anonymous === false);
}

function shownName(user) {
  return user.display_name || user.username || "";
}

function failureText(error) {
  return typeof error === "string" ? error : String(error);
}

export async function loadAuthState() {
  try {
    page.AUTH_CONFIG = await readJson("/api/auth/config");
  } catch {
    page.AUTH_CONFIG = { enabled: false };
  }
  try {
    page.CURRENT_USER = await readJson("/api/auth/me");
  } catch {
    page.CURRENT_USER = { anonymous: true };
  }
  renderUserArea();
}

export function renderUserArea() {
  const login = document.getElementById("login-btn");
  if (!login) return;
  const register = document.getElementById("register-btn");
  const info = document.getElementById("user-info");
  const name = document.getElementById("user-name");
  if (signedIn()) {
    const user = page.CURRENT_USER;
    const shown = shownName(user);
    login.hidden = true;
    if (register) register.hidden = true;
    if (info) {
      info.hidden = false;
      info.title = user.email ? `${shown} · ${user.email}` : shown;
    }
    if (name) name.textContent = shown;
  } else {
    login.hidden = false;
    if (register) register.hidden = false;
    if (info) info.hidden = true;
  }
}

export function stopDesktopAuthPolling() {
  if (page.DESKTOP_AUTH_POLL_TIMER) clearTimeout(page.DESKTOP_AUTH_POLL_TIMER);
  page.DESKTOP_AUTH_POLL_TIMER = null;
}

// Each poll is one generation; a check of a replaced poll schedules nothing.
let pollGeneration = 0;

export function startDesktopAuthPolling() {
  const api = globalThis.VAXODesktop;
  if (!api || typeof api.authStatus !== "function") return;
  stopDesktopAuthPolling();
  const generation = ++pollGeneration;
  page.DESKTOP_AUTH_POLL_DEADLINE = Date.now() + authTiming.windowMs;
  const check = async () => {
    page.DESKTOP_AUTH_POLL_TIMER = null;
    await loadAuthState();
    if (generation !== pollGeneration) return;
    if (signedIn()) {
      stopDesktopAuthPolling();
      log("ok", "登录成功：" + shownName(page.CURRENT_USER));
      return;
    }
    if (Date.now() < page.DESKTOP_AUTH_POLL_DEADLINE) {
      page.DESKTOP_AUTH_POLL_TIMER = setTimeout(check, authTiming.pollMs);
    }
  };
  check();
}

export async function vaxoLogin() {
  try {
    await globalThis.VAXODesktop.authLoginStart();
    log("info", "已打开瓦索统一身份认证，请在浏览器完成登录");
    startDesktopAuthPolling();
  } catch (error) {
    log("err", failureText(error));
  }
}

export async function vaxoRegister() {
  try {
    await globalThis.VAXODesktop.authRegisterStart();
    log("info", "已打开注册页面，请在瓦索统一身份认证中完成注册");
  } catch (error) {
    log("err", failureText(error));
  }
}

export function vaxoLogout() {
  let request;
  try {
    request = globalThis.VAXODesktop.authLogout();
  } catch (error) {
    request = Promise.reject(error);
  }
  Promise.resolve(request).then(
    () => {
      page.CURRENT_USER = { anonymous: true };
      renderUserArea();
      log("ok", "已退出登录");
    },
    (error) => {
      // The session in memory may be cleared even when the saved one could not be removed.
      log("err", failureText(error));
      loadAuthState();
    },
  );
}

export function installFocusRefresh() {
  window.addEventListener("focus", async () => {
    if (document.visibilityState !== "visible" || page.AUTH_FOCUS_REFRESH_PENDING) return;
    page.AUTH_FOCUS_REFRESH_PENDING = true;
    try {
      await loadAuthState();
    } finally {
      page.AUTH_FOCUS_REFRESH_PENDING = false;
    }
  });
}
