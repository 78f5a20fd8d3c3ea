// Reading the graph editor and driving it with the real mouse.

// Client coordinates of a graph point.
export function clientPoint(page, gx, gy) {
  return page.evaluate(
    ([x, y]) => {
      const r = CANVAS.canvas.getBoundingClientRect();
      return [r.left + (x + CANVAS.ds.offset[0]) * CANVAS.ds.scale, r.top + (y + CANVAS.ds.offset[1]) * CANVAS.ds.scale];
    },
    [gx, gy],
  );
}

// Client coordinates of a node's slot.
export function slotPoint(page, nodeId, isInput, slot) {
  return page.evaluate(
    ([id, input, index]) => {
      const node = GRAPH.getNodeById(id);
      const p = node.getConnectionPos(input, index);
      const r = CANVAS.canvas.getBoundingClientRect();
      return [r.left + (p[0] + CANVAS.ds.offset[0]) * CANVAS.ds.scale, r.top + (p[1] + CANVAS.ds.offset[1]) * CANVAS.ds.scale];
    },
    [nodeId, isInput, slot],
  );
}

export async function drag(page, from, to, steps = 12) {
  await page.mouse.move(from[0], from[1]);
  await page.mouse.down();
  await page.mouse.move(to[0], to[1], { steps });
  await page.mouse.up();
}

// Drags from a node's output slot to another node's input slot.
export async function connectByMouse(page, fromId, toId, toSlot = 0) {
  const from = await slotPoint(page, fromId, false, 0);
  const to = await slotPoint(page, toId, true, toSlot);
  await drag(page, from, to);
  await page.waitForTimeout(50);
}

export function nodes(page) {
  return page.evaluate(() =>
    GRAPH._nodes.map((n) => ({
      id: n.id,
      format: n.format.name,
      title: n.title,
      pos: [Math.round(n.pos[0]), Math.round(n.pos[1])],
      size: [Math.round(n.size[0]), Math.round(n.size[1])],
      inputs: (n.inputs || []).map((i) => [i.name, i.link != null]),
    })),
  );
}

export function links(page) {
  return page.evaluate(() =>
    Object.values(GRAPH.links)
      .filter(Boolean)
      .map((l) => [GRAPH.getNodeById(l.origin_id).format.name, GRAPH.getNodeById(l.target_id).format.name, l.target_slot]),
  );
}

export async function clickTile(page, list, format) {
  await page.click(`#${list} .node-tile[data-format="${format}"]`);
  return page.evaluate(() => GRAPH._nodes[GRAPH._nodes.length - 1].id);
}

export function sinkId(page) {
  return page.evaluate(() => DEFAULT_OUTPUT_NODE.id);
}

export function menuEntries(page) {
  return page.$$eval(".litecontextmenu", (menus) =>
    menus.map((m) => ({
      title: m.querySelector(".litemenu-title")?.textContent ?? null,
      entries: [...m.querySelectorAll(".litemenu-entry")].map((e) =>
        e.classList.contains("separator") ? "—" : e.textContent + (e.classList.contains("disabled") ? " (disabled)" : ""),
      ),
    })),
  );
}

export async function closeMenus(page) {
  await page.evaluate(() => document.querySelectorAll(".litecontextmenu").forEach((m) => m.remove()));
}
