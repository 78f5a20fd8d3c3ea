// Finding the window shell's invoke function and calling host commands through it.

export const BROWSER_PREVIEW_MESSAGE =
  "当前页面只是浏览器预览：本地转换需要在飞岩格式转换工具桌面应用中运行";

// Looked up again at every call: the shell places it before any page script runs,
// but a test or a reload may replace it.
export function findInvoke() {
  const shell = globalThis.__VAXO_SHELL__;
  if (shell && shell.core && typeof shell.core.invoke === "function") {
    return shell.core.invoke.bind(shell.core);
  }
  const internals = globalThis.__VAXO_SHELL_INTERNALS__;
  if (internals && typeof internals.invoke === "function") {
    return internals.invoke.bind(internals);
  }
  return null;
}

export function isDesktop() {
  return findInvoke() !== null;
}

// The font families the shell found missing on this system (none outside the desktop shell).
export function absentFontFamilies() {
  const shell = globalThis.__VAXO_SHELL__;
  const absent = shell && shell.fonts && shell.fonts.absent;
  return Array.isArray(absent) ? absent.filter((name) => typeof name === "string") : [];
}

export function invokeCommand(command, args) {
  const invoke = findInvoke();
  if (!invoke) return Promise.reject(new Error(BROWSER_PREVIEW_MESSAGE));
  try {
    return invoke(command, args || {});
  } catch (error) {
    return Promise.reject(error);
  }
}

// A refused host command rejects with the host's text itself; a page error becomes
// "Name: message".
export function failureText(error) {
  if (typeof error === "string") return error;
  if (error === null || error === undefined) return String(error);
  return String(error);
}

// The message of a failure without the error's name (used where the page shows
// only what went wrong).
export function failureMessage(error) {
  if (error && typeof error === "object" && typeof error.message === "string") return error.message;
  return failureText(error);
}
