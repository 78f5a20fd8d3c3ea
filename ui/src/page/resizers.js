// The two column resizers and the preview pane's height resizer.

import { layout } from "./state.js";
import { resetMaximize } from "./preview.js";
import { fitGraphCanvas } from "./graph-canvas.js";

function applyColumns() {
  const app = document.getElementById("app");
  if (app) {
    app.style.gridTemplateColumns = `${layout.sidebarWidth}px 5px 1fr 5px ${layout.inspectorWidth}px`;
  }
}

function startDrag(event, bar, cursorClass, onMove, onEnd) {
  if (event.button !== undefined && event.button !== 0) return;
  event.preventDefault();
  document.body.classList.add(cursorClass);
  bar.classList.add("dragging");
  const move = (e) => {
    e.preventDefault();
    onMove(e);
  };
  const up = () => {
    document.body.classList.remove(cursorClass);
    bar.classList.remove("dragging");
    document.removeEventListener("mousemove", move);
    document.removeEventListener("mouseup", up);
    if (onEnd) onEnd();
    fitGraphCanvas();
  };
  document.addEventListener("mousemove", move);
  document.addEventListener("mouseup", up);
}

export function initResizers() {
  const left = document.getElementById("resizer-v-left");
  const right = document.getElementById("resizer-v-right");
  const previewBar = document.getElementById("preview-resizer");
  const app = document.getElementById("app");

  if (left) {
    left.addEventListener("mousedown", (event) =>
      startDrag(event, left, "resizing-col", (e) => {
        const width = e.clientX;
        if (width > 180 && width < 450) {
          layout.sidebarWidth = width;
          applyColumns();
        }
      }),
    );
  }
  if (right && app) {
    right.addEventListener("mousedown", (event) =>
      startDrag(event, right, "resizing-col", (e) => {
        const width = app.getBoundingClientRect().width - e.clientX;
        if (width > 260 && width < 500) {
          layout.inspectorWidth = width;
          applyColumns();
        }
      }),
    );
  }
  if (previewBar) {
    previewBar.addEventListener("mousedown", (event) => {
      const pane = document.getElementById("preview-pane");
      const column = document.getElementById("canvas");
      if (!pane || !column) return;
      pane.classList.add("no-anim");
      startDrag(
        event,
        previewBar,
        "resizing-row",
        (e) => {
          const rect = column.getBoundingClientRect();
          const height = rect.bottom - e.clientY;
          if (height > 100 && height < rect.height * 0.8) {
            const before = pane.style.height;
            pane.style.height = height + "px";
            if (layout.previewMaximized && before !== pane.style.height) resetMaximize();
          }
        },
        () => pane.classList.remove("no-anim"),
      );
    });
  }
}
