// Workarounds for LiteGraph 0.7.18, kept in one place:
//  - it draws in backing-store pixels but reads the pointer in CSS pixels, so a pixel
//    ratio above 1 shrinks the drawing away from where clicks land;
//  - connecting onto a linked input silently disconnects the old link;
//  - a change made inside the graph's connection-change callback calls it again, and
//    one user action reports several changes;
//  - a group's menu is only reachable as a submenu of the canvas menu;
//  - a node with a hidden title still catches clicks in the empty band above it;
//  - the canvas redraws on every animation frame forever, keeping a core busy while
//    the window sits idle;
//  - the links of the selected node are drawn white, which all but hides them on a
//    near-white canvas;
//  - it keeps a second, hidden canvas of the same size for the background and the links
//    and copies it onto the visible one every frame.
//  - it zooms only on the old mousewheel and DOMMouseScroll events, which WebKitGTK never
//    sends, and around the pointer's place in the window instead of in the canvas.

// Sizes the canvas element in CSS pixels and both drawing layers in device pixels, and
// makes every drawing pass scale by zoom times ratio, so graph coordinates stay in CSS
// pixels and pointer handling is untouched.
export function fitCanvasToArea(graphCanvas, cssWidth, cssHeight, ratio) {
  const ds = graphCanvas.ds;
  ds.pixelRatio = ratio;
  if (!ds.__vaxoPixelRatio) {
    Object.defineProperty(ds, "__vaxoPixelRatio", { value: true });
    ds.toCanvasContext = function toCanvasContext(ctx) {
      const scale = this.scale * (this.pixelRatio || 1);
      ctx.scale(scale, scale);
      ctx.translate(this.offset[0], this.offset[1]);
    };
    ds.computeVisibleArea = function computeVisibleArea(viewport) {
      const area = this.visible_area;
      if (!this.element) {
        area[0] = area[1] = area[2] = area[3] = 0;
        return;
      }
      const ratioNow = this.pixelRatio || 1;
      let width = this.element.width / ratioNow;
      let height = this.element.height / ratioNow;
      let startx = -this.offset[0];
      let starty = -this.offset[1];
      if (viewport) {
        startx += viewport[0] / this.scale;
        starty += viewport[1] / this.scale;
        width = viewport[2];
        height = viewport[3];
      }
      area[0] = startx;
      area[1] = starty;
      area[2] = width / this.scale;
      area[3] = height / this.scale;
    };
  }
  const element = graphCanvas.canvas;
  element.style.width = cssWidth + "px";
  element.style.height = cssHeight + "px";
  const backW = Math.max(1, Math.round(cssWidth * ratio));
  const backH = Math.max(1, Math.round(cssHeight * ratio));
  // Setting a canvas's size, even to the one it has, drops and reallocates its backing store.
  resizeBackingStore(element, backW, backH);
  if (graphCanvas.bgcanvas && graphCanvas.bgcanvas !== element) resizeBackingStore(graphCanvas.bgcanvas, backW, backH);
  graphCanvas.setDirty(true, true);
}

function resizeBackingStore(canvas, width, height) {
  if (canvas.width !== width) canvas.width = width;
  if (canvas.height !== height) canvas.height = height;
}

// Whether fitCanvasToArea would change anything for this area size and ratio.
export function canvasFitsArea(graphCanvas, cssWidth, cssHeight, ratio) {
  const element = graphCanvas.canvas;
  return (
    graphCanvas.ds.pixelRatio === ratio &&
    element.style.width === cssWidth + "px" &&
    element.style.height === cssHeight + "px" &&
    element.width === Math.max(1, Math.round(cssWidth * ratio)) &&
    element.height === Math.max(1, Math.round(cssHeight * ratio))
  );
}

// The input slot a new link should use: the one it was dropped on when free, else the
// first free one, else a slot made by addSlot (which appends it).
export function freeInputSlot(node, slot, addSlot) {
  const inputs = node.inputs || [];
  if (inputs[slot] && inputs[slot].link == null) return slot;
  const free = inputs.findIndex((input) => input.link == null);
  if (free >= 0) return free;
  addSlot();
  return node.inputs.length - 1;
}

// The graph reports every step of one change (each slot added or removed, each link)
// and again for what fn itself removes. Runs fn once after the current change has
// settled, ignoring the reports its own work causes.
export function onceAfterChanges(fn) {
  let pending = false;
  let running = false;
  return function schedule() {
    if (pending || running) return;
    pending = true;
    queueMicrotask(() => {
      pending = false;
      running = true;
      try {
        fn();
      } finally {
        running = false;
      }
    });
  };
}

// Right-click on a group opens the group's own menu instead of the canvas menu.
export function openGroupMenusDirectly(LGraphCanvas, LiteGraph) {
  const proto = LGraphCanvas.prototype;
  if (proto.__vaxoGroupMenu) return;
  const original = proto.processContextMenu;
  Object.defineProperty(proto, "__vaxoGroupMenu", { value: true });
  proto.processContextMenu = function processContextMenu(node, event) {
    const group = !node && this.graph ? this.graph.getGroupOnPos(event.canvasX, event.canvasY) : null;
    if (!group) return original.call(this, node, event);
    return new LiteGraph.ContextMenu(
      this.getGroupMenuOptions(group),
      { event, title: "Group", extra: group },
      this.getCanvasWindow(),
    );
  };
}

// Hit testing limited to the drawn body of a node whose title bar is hidden.
export function hitBodyOnly(NodeClass, LGraphNode) {
  NodeClass.prototype.isPointInside = function isPointInside(x, y, margin) {
    return LGraphNode.prototype.isPointInside.call(this, x, y, margin, true);
  };
}

// Draws only while something changes: a request to redraw, pointer or key input over the
// canvas, or a drag in progress wakes the frame loop, and it stops itself after a tenth of a
// second of frames with nothing to draw (any input wakes it again). A woken loop draws its
// first frame at the next animation frame, not at once: the library's own start draws in the
// middle of the change that woke it, a frame that the rest of that change draws over.
export function renderOnDemand(graphCanvas, element) {
  const IDLE_FRAMES = 6;
  let idleFrames = 0;
  let frameAsked = false;
  const wake = () => {
    idleFrames = 0;
    if (graphCanvas.is_rendering || frameAsked) return;
    frameAsked = true;
    window.requestAnimationFrame(() => {
      frameAsked = false;
      graphCanvas.startRendering();
    });
  };
  const setDirty = graphCanvas.setDirty;
  graphCanvas.setDirty = function setDirtyAndWake(fg, bg) {
    setDirty.call(this, fg, bg);
    if (fg || bg) wake();
  };
  const draw = graphCanvas.draw;
  graphCanvas.draw = function drawWhileBusy(forceCanvas, forceBack) {
    const busy =
      this.dirty_canvas || this.dirty_bgcanvas || forceCanvas || forceBack ||
      this.dragging_canvas || this.node_dragged || this.connecting_node || this.resizing_node ||
      this.dragging_rectangle || this.pointer_is_down;
    draw.call(this, forceCanvas, forceBack);
    if (busy) idleFrames = 0;
    else if (++idleFrames > IDLE_FRAMES) this.stopRendering();
  };
  for (const type of ["pointerdown", "pointermove", "pointerup", "mousedown", "mousemove", "mouseup",
                      "wheel", "keydown", "keyup", "dragover", "drop", "contextmenu"]) {
    element.addEventListener(type, wake, { capture: true, passive: true });
  }
  document.addEventListener("keydown", wake, { capture: true, passive: true });
  window.addEventListener("resize", wake, { passive: true });
  wake();
}

// The links of the selected node keep their colour and are drawn wider instead of white.
export function highlightLinksByWidth(graphCanvas, extraWidth) {
  const renderLink = graphCanvas.renderLink;
  graphCanvas.renderLink = function renderLinkKeepingColour(ctx, a, b, link) {
    const highlighted = link != null && this.highlighted_links[link.id];
    if (!highlighted) return renderLink.apply(this, arguments);
    const width = this.connections_width;
    delete this.highlighted_links[link.id];
    this.connections_width = width + extraWidth;
    try {
      return renderLink.apply(this, arguments);
    } finally {
      this.connections_width = width;
      this.highlighted_links[link.id] = highlighted;
    }
  };
}

// Background and links are drawn straight onto the visible canvas, in the same order, as the
// library's own single-canvas mode does: one backing store of the canvas's size fewer to make
// and clear, and no copy of it every frame. The library would otherwise draw the background
// on its own (with nothing to copy it to) and then ask for the front again forever; here a
// background change only asks for the front, which draws both.
export function drawBackgroundOnCanvas(graphCanvas) {
  graphCanvas.bgcanvas = graphCanvas.canvas;
  graphCanvas.bgctx = graphCanvas.ctx;
  const drawBack = graphCanvas.drawBackCanvas;
  const drawFront = graphCanvas.drawFrontCanvas;
  let drawingFront = false;
  graphCanvas.drawFrontCanvas = function drawFrontWithBackground() {
    drawingFront = true;
    try {
      drawFront.call(this);
    } finally {
      drawingFront = false;
    }
  };
  graphCanvas.drawBackCanvas = function drawBackInsideFront() {
    if (!drawingFront) {
      this.dirty_bgcanvas = false;
      this.dirty_canvas = true;
      return;
    }
    drawBack.call(this);
    this.dirty_canvas = false;
  };
}

// Zooms on the standard wheel event around the pointer, within the canvas's zoom limits. The
// library's own listeners go, so an engine that sends the old event as well zooms once. A wheel
// notch is one of the library's 1.1 steps; a touchpad's small deltas are parts of a step.
const WHEEL_STEP = 1.1;
const WHEEL_NOTCH_PIXELS = 50;
const WHEEL_LINE_PIXELS = 40;

export function wheelZoomFactor(event) {
  const pixels = event.deltaMode === 0 ? event.deltaY : event.deltaY * WHEEL_LINE_PIXELS;
  const steps = Math.max(-1, Math.min(1, -pixels / WHEEL_NOTCH_PIXELS));
  return WHEEL_STEP ** steps;
}

export function zoomOnWheel(graphCanvas, element) {
  const libraryWheel = graphCanvas._mousewheel_callback;
  if (libraryWheel) {
    element.removeEventListener("mousewheel", libraryWheel, false);
    element.removeEventListener("DOMMouseScroll", libraryWheel, false);
  }
  element.addEventListener(
    "wheel",
    (event) => {
      if (!graphCanvas.graph || !graphCanvas.allow_dragcanvas) return;
      event.preventDefault();
      if (!event.deltaY) return;
      const box = element.getBoundingClientRect();
      const ds = graphCanvas.ds;
      ds.changeScale(ds.scale * wheelZoomFactor(event), [event.clientX - box.left, event.clientY - box.top]);
      graphCanvas.setDirty(true, true);
    },
    { passive: false },
  );
}
