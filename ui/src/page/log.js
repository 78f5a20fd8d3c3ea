// The floating log and the status toast.

const MAX_LINES = 30;

export function log(level, msg) {
  const body = document.getElementById("log-content");
  if (!body) return;
  const line = document.createElement("div");
  line.className = String(level);
  line.textContent = "[" + new Date().toLocaleTimeString() + "] " + msg;
  body.insertBefore(line, body.firstChild);
  while (body.children.length > MAX_LINES) body.lastElementChild.remove();
}

export function toggleLog() {
  const box = document.getElementById("log");
  if (box) box.classList.toggle("collapsed");
}

let toastTimer = null;

export function toast(level, msg) {
  const box = document.getElementById("status-toast");
  if (!box) return;
  box.textContent = msg;
  box.className = "";
  void box.offsetWidth; // restart the entrance transition
  box.className = "show " + level;
  if (toastTimer) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    box.className = String(level);
    toastTimer = null;
  }, 3000);
}
