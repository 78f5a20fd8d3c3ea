// Gives the page's event loop a turn: pending input is handled and a frame can be drawn before the
// next piece of work. A timer, not an animation frame, so a hidden viewer still goes on loading.
export function yieldToInput() {
  if (globalThis.scheduler && typeof globalThis.scheduler.yield === "function") return globalThis.scheduler.yield();
  return new Promise((resolve) => setTimeout(resolve, 0));
}
