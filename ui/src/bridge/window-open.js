// Window opening: addresses of the output scheme open nothing.

export function installWindowOpenGuard() {
  const nativeOpen = globalThis.open;
  globalThis.open = function guardedOpen(url) {
    if (typeof url === "string" && url.startsWith("vaxo-output://")) return null;
    return nativeOpen.apply(globalThis, arguments);
  };
}
