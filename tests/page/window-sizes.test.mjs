// The page at the window's default size (1280×820) and at its minimum (980×640): every
// control of the header, the approval bar and the preview pane is on screen and is what a
// click at its centre reaches, and nodes placed automatically stay clear of the log.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { calls, frameAt, screenshot } from "./helpers/app.mjs";
import { clickTile } from "./helpers/graph.mjs";
import { scriptedPages } from "./helpers/suites.mjs";

const SIZES = [
  { width: 1280, height: 820 },
  { width: 980, height: 640 },
];

const LONG_NAME = "城市倾斜摄影模型_东区_第三批次_高精度_2024年修订版_最终稿_".repeat(3);

// Four plans wait (three are listed) with long file names; the account is signed in and a
// pairing was started, which makes the header's texts their longest.
const crowded = `(() => {
  window.__pending = [1, 2, 3, 4].map((i) => ({
    plan_id: "plan-" + i, approval_id: "approval-" + i, created_at: 1, expires_at: 901,
    src_format: "osgb", dst_format: "3dtiles", input_name: ${JSON.stringify(LONG_NAME)} + i + ".osgb", output_name: "o",
  }));
  return {
    agent_pending_approvals: () => ({ items: window.__pending }),
    agent_decide_plan: ({ planId }) => {
      window.__pending = window.__pending.filter((p) => p.plan_id !== planId);
      return { plan_id: planId, decision: "approved" };
    },
    agent_connect_zephel: () => ({ code: "048213" }),
    auth_status: () => ({ authenticated: true, subject_id: "u-1", username: "liwei", display_name: "李伟", email: "li@example.com", expires_at: 99 }),
  };
})()`;

const { skip, open } = scriptedPages(crowded);

// For each element: its box, whether it lies inside the viewport (and inside the given
// clipping ancestor), and whether a click at its centre reaches it.
function reachability(page, selector, clipSelector) {
  return page.$$eval(
    selector,
    (els, clip) => {
      const clipBox = clip ? document.querySelector(clip).getBoundingClientRect() : null;
      return els.map((el) => {
        const r = el.getBoundingClientRect();
        const inside = (b) => r.left >= b.left - 0.5 && r.right <= b.right + 0.5 && r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5;
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return {
          what: el.id || el.textContent.trim().slice(0, 24) || el.className,
          onScreen: r.width > 0 && inside({ left: 0, top: 0, right: innerWidth, bottom: innerHeight }) && (!clipBox || inside(clipBox)),
          reached: Boolean(hit && (hit === el || el.contains(hit))),
        };
      });
    },
    clipSelector,
  );
}

function unreachable(list) {
  return list.filter((item) => !item.onScreen || !item.reached);
}

function overlap(a, b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

for (const size of SIZES) {
  const label = `${size.width}×${size.height}`;
  describe(`at ${label}`, { skip }, () => {
    test("header controls and the approval bar's buttons are on screen and take clicks", async () => {
      const { page, context } = await open(null, { viewport: size });
      await page.click("#zephel-agent-button");
      await page.waitForFunction(() => document.getElementById("zephel-connection-state").classList.contains("ready"));
      await page.waitForSelector("#agent-approval-bar:not([hidden]) .approval-row");

      const header = await reachability(
        page,
        "#zephel-connection-state, #zephel-agent-button, .brand-title, #user-area button:not([hidden]), #user-name, #header > button, #desktop-engine-state",
        "#header",
      );
      assert.equal(header.length, 8);
      assert.deepEqual(unreachable(header), [], "header items off screen or covered");
      // What the user must read stays whole: the pairing code and the engine state.
      const whole = await page.$$eval("#zephel-connection-state, #desktop-engine-state, #header > button", (els) =>
        els.filter((e) => e.scrollWidth > e.clientWidth + 1).map((e) => e.textContent),
      );
      assert.deepEqual(whole, []);

      const bar = await reachability(page, "#agent-approval-bar button");
      assert.equal(bar.length, 6, "approve and reject for three plans");
      assert.deepEqual(unreachable(bar), [], "approval buttons off screen or covered");
      const labels = await page.$$eval("#agent-approval-bar .approval-label", (els) =>
        els.map((e) => [Math.round(e.getBoundingClientRect().width), e.scrollWidth > e.clientWidth]),
      );
      for (const [width, cut] of labels) assert.ok(width <= 320 && cut, "long names are cut at 320 px: " + labels);
      await screenshot(page, `sizes-header-${size.width}x${size.height}`);

      // A real click on the third plan's 批准 decides that plan.
      const approve = await page.$$eval("#agent-approval-bar .approval-approve", (els) => {
        const r = els[2].getBoundingClientRect();
        return [r.left + r.width / 2, r.top + r.height / 2];
      });
      await page.mouse.click(approve[0], approve[1]);
      await page.waitForFunction(() => window.__VAXO_TEST__.calls.some((c) => c.command === "agent_decide_plan"));
      assert.deepEqual((await calls(page, "agent_decide_plan")).map((c) => c.args), [{ planId: "plan-3", decision: "approved" }]);
      await context.close();
    });

    // The bar takes a row of its own below the header: what it would cover moves down, and comes
    // back up once every plan is decided.
    test("while plans wait, the approval bar covers nothing of the page", async () => {
      const { page, context } = await open(null, { viewport: size });
      await page.waitForSelector("#agent-approval-bar:not([hidden]) .approval-row");
      await page.evaluate(() => CANVAS.processNodeSelected(DEFAULT_OUTPUT_NODE));
      await page.waitForSelector("#panel .insp-title");
      const boxes = () =>
        page.evaluate(() => {
          const box = (selector) => {
            const r = document.querySelector(selector).getBoundingClientRect();
            return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
          };
          return { bar: box("#agent-approval-bar"), header: box("#header"), parts: ["#sidebar", "#graph-wrapper", "#panel"].map((s) => [s, box(s)]) };
        });
      const { bar, header, parts } = await boxes();
      assert.ok(bar.top >= header.bottom, `the bar ${JSON.stringify(bar)} overlaps the header ${JSON.stringify(header)}`);
      for (const [what, part] of parts) assert.ok(!overlap(bar, part), `the bar ${JSON.stringify(bar)} covers ${what} ${JSON.stringify(part)}`);
      const reached = await reachability(page, "#panel .insp-title, #sidebar h3, #agent-approval-bar .approval-summary");
      assert.deepEqual(unreachable(reached), [], "covered while plans wait");
      // The canvas's top row takes the pointer: a node there is reachable.
      const top = await page.evaluate(() => {
        const r = document.getElementById("graph-wrapper").getBoundingClientRect();
        return document.elementFromPoint(r.left + r.width / 2, r.top + 2)?.id;
      });
      assert.equal(top, "graphCanvas");
      await screenshot(page, `sizes-approval-bar-${size.width}x${size.height}`);

      await page.evaluate(() => {
        window.__pending = [];
        window.dispatchEvent(new Event("focus"));
      });
      await page.waitForFunction(() => document.getElementById("agent-approval-bar").hidden);
      await page.waitForFunction(() => document.getElementById("graph-wrapper").getBoundingClientRect().top <= 57);
      await context.close();
    });

    test("the preview pane's controls leave the viewer's toolbar free", async () => {
      const { page, context } = await open(null, { viewport: size });
      await page.evaluate(() => openPreview("./preview/index.html?job=job-1&format=glb"));
      await page.waitForFunction(() => {
        const pane = document.getElementById("preview-pane");
        return pane.getBoundingClientRect().height > 100 && document.getAnimations().every((a) => a.playState !== "running");
      });
      const frame = await frameAt(page, "/preview/index.html");
      await frame.waitForSelector("#reset-view");

      const paneControls = await reachability(page, "#preview-pane .preview-label, #preview-pane button", "#preview-pane");
      assert.equal(paneControls.length, 5);
      assert.deepEqual(unreachable(paneControls), [], "pane controls off the pane or covered");

      // The viewer's title, status and reset button, in the page's coordinates, are covered by none of them.
      const offset = await page.$eval("#preview-iframe", (e) => {
        const r = e.getBoundingClientRect();
        return [r.left, r.top];
      });
      const viewer = await frame.$$eval("#title, #status, #reset-view", (els) =>
        els.map((e) => {
          const r = e.getBoundingClientRect();
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return { id: e.id, left: r.left, right: r.right, top: r.top, bottom: r.bottom, reached: hit === e || e.contains(hit) };
        }),
      );
      const controls = await page.$$eval("#preview-pane .preview-label, #preview-pane button", (els) =>
        els.map((e) => {
          const r = e.getBoundingClientRect();
          return { text: e.textContent, left: r.left, right: r.right, top: r.top, bottom: r.bottom };
        }),
      );
      for (const item of viewer) {
        const box = { left: item.left + offset[0], right: item.right + offset[0], top: item.top + offset[1], bottom: item.bottom + offset[1] };
        const covering = controls.filter((c) => overlap(c, box)).map((c) => c.text);
        assert.deepEqual(covering, [], `the viewer's ${item.id} is covered`);
        const top = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.id, [(box.left + box.right) / 2, (box.top + box.bottom) / 2]);
        assert.equal(top, "preview-iframe", `a click on the viewer's ${item.id} reaches the frame`);
        assert.ok(item.reached, `inside the frame the ${item.id} takes the click`);
      }
      await screenshot(page, `sizes-preview-${size.width}x${size.height}`);
      await context.close();
    });

    test("the log fits the graph column and automatic placement keeps nodes clear of it", async () => {
      const { page, context } = await open(null, { viewport: size });
      await page.evaluate(() => openPreview("./preview/index.html?job=job-1&format=glb"));
      // The canvas is refitted 350 ms after the pane opened; a later page timer runs after it.
      await page.evaluate(() => new Promise((done) => setTimeout(done, 400)));
      for (let i = 0; i < 4; i += 1) await clickTile(page, "input-formats", "glb");
      for (let i = 0; i < 2; i += 1) await clickTile(page, "output-formats", "kml");

      const layout = await page.evaluate(() => {
        const area = document.getElementById("graph-wrapper").getBoundingClientRect();
        const log = document.getElementById("log").getBoundingClientRect();
        const ds = CANVAS.ds;
        const toClient = (x, y) => [area.left + (x + ds.offset[0]) * ds.scale, area.top + (y + ds.offset[1]) * ds.scale];
        const nodes = GRAPH._nodes
          .filter((n) => n !== DEFAULT_OUTPUT_NODE)
          .map((n) => {
            const [left, top] = toClient(n.pos[0], n.pos[1]);
            const [right, bottom] = toClient(n.pos[0] + n.size[0], n.pos[1] + n.size[1]);
            return { format: n.format.name, left, top, right, bottom };
          });
        const box = (r) => ({ left: r.left, right: r.right, top: r.top, bottom: r.bottom });
        return { area: box(area), log: box(log), nodes };
      });
      assert.ok(layout.log.left >= layout.area.left && layout.log.right <= layout.area.right, `the log ${JSON.stringify(layout.log)} overhangs the graph ${JSON.stringify(layout.area)}`);
      assert.equal(layout.nodes.length, 6);
      for (const node of layout.nodes) {
        assert.ok(!overlap(node, layout.log), `a ${node.format} node lands under the log: ${JSON.stringify(node)}`);
        assert.ok(node.left >= layout.area.left && node.right <= layout.area.right - 8 + 0.5, `a ${node.format} node overhangs the graph: ${JSON.stringify(node)}`);
      }
      await screenshot(page, `sizes-placement-${size.width}x${size.height}`);
      await context.close();
    });
  });
}
