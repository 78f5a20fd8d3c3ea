// An agent on the test host's real socket creates a plan; the window's approval bar shows it by
// file name, and its approve button ends the agent's wait: the submission then makes one job.
import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, describe, test } from "node:test";
import { hostPages } from "./helpers/suites.mjs";

const pages = hostPages();
const { skip, open } = pages;

// One triangle as binary glTF.
function tinyGlb() {
  let json = JSON.stringify({
    asset: { version: "2.0" },
    scene: 0,
    scenes: [{ nodes: [0] }],
    nodes: [{ mesh: 0 }],
    meshes: [{ primitives: [{ attributes: { POSITION: 0 } }] }],
    accessors: [{ bufferView: 0, componentType: 5126, count: 3, type: "VEC3", min: [0, 0, 0], max: [1, 1, 0] }],
    bufferViews: [{ buffer: 0, byteLength: 36 }],
    buffers: [{ byteLength: 36 }],
  });
  while (json.length % 4) json += " ";
  const bin = Buffer.from(new Float32Array([0, 0, 0, 1, 0, 0, 0, 1, 0]).buffer);
  const head = Buffer.alloc(12);
  head.write("glTF", 0);
  head.writeUInt32LE(2, 4);
  head.writeUInt32LE(12 + 8 + json.length + 8 + bin.length, 8);
  const chunk = (type, body) => {
    const h = Buffer.alloc(8);
    h.writeUInt32LE(body.length, 0);
    h.write(type, 4, "latin1");
    return Buffer.concat([h, body]);
  };
  return Buffer.concat([head, chunk("JSON", Buffer.from(json)), chunk("BIN\0", bin)]);
}

// Newline-delimited JSON-RPC on the agent socket; each request waits for its one reply line.
async function agentClient(socketPath) {
  const socket = net.createConnection(socketPath);
  await new Promise((resolve, reject) => {
    socket.once("connect", resolve);
    socket.once("error", reject);
  });
  let pending = "";
  const waiting = [];
  socket.on("data", (chunk) => {
    pending += chunk;
    let at;
    while ((at = pending.indexOf("\n")) >= 0) {
      const line = pending.slice(0, at);
      pending = pending.slice(at + 1);
      waiting.shift()?.(JSON.parse(line));
    }
  });
  let id = 0;
  let session = null;
  return {
    call(method, params = {}) {
      const full = { protocol_version: "1.0", ...(session ? { session_id: session } : {}), ...params };
      const reply = new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error("no reply to " + method)), 10_000);
        waiting.push((value) => {
          clearTimeout(timer);
          resolve(value);
        });
      });
      socket.write(JSON.stringify({ jsonrpc: "2.0", id: ++id, method, params: full }) + "\n");
      return reply;
    },
    useSession(id) {
      session = id;
    },
    close: () => new Promise((resolve) => socket.end(resolve)),
  };
}

describe("the approval bar against the test host", { skip, timeout: 120_000 }, () => {
  let work;
  after(async () => {
    if (work) await rm(work, { recursive: true, force: true });
  });

  test("a plan waits in the bar and its approve button lets the submission through", async () => {
    const host = pages.host;
    work = await mkdtemp(path.join(os.tmpdir(), "vaxo-agent-road-"));
    await mkdir(path.join(work, "out"));
    await writeFile(path.join(work, "model.glb"), tinyGlb());

    const { page, context } = await open();
    const agent = await agentClient(path.join(host.home, "tmp", "redovovaziviz", "agent-v1.sock"));
    try {
      const ticket = await host.invoke("agent_pairing_start");
      const opened = await agent.call("session.open", {
        challenge_id: ticket.challenge_id,
        challenge_response: ticket.code,
        client: { product_id: "com.quillon.zephel" },
      });
      agent.useSession(opened.result.session_id);
      const input = await agent.call("converter.scope.open", { path: path.join(work, "model.glb"), consent: true });
      const output = await agent.call("converter.scope.open", { path: path.join(work, "out"), consent: true });
      const created = await agent.call("converter.plan.create", {
        src_format: "glb",
        dst_format: "3dtiles",
        input_scope_id: input.result.scope_id,
        output_scope_id: output.result.scope_id,
        input: "model.glb",
        output: "tiles",
        params: {},
      });
      const plan = created.result;
      assert.ok(plan, JSON.stringify(created));
      const submit = { plan_id: plan.plan_id, approval_id: plan.approval_id, idempotency_key: "page-road" };
      assert.equal((await agent.call("converter.job.submit", submit)).error.data.message_key, "agent.approval.stale");

      // The bar refreshes when the window gains focus.
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await page.waitForSelector("#agent-approval-bar:not([hidden]) .approval-row", { timeout: 15_000 });
      assert.equal(await page.$eval("#agent-approval-bar .approval-summary", (e) => e.textContent), "泽斐计划待审批 1");
      assert.equal(await page.$eval("#agent-approval-bar .approval-label", (e) => e.textContent), "model.glb → 3DTILES");
      assert.ok(!(await page.$eval("#agent-approval-bar", (e) => e.textContent)).includes(work));

      await page.click("#agent-approval-bar .approval-approve");
      await page.waitForSelector("#agent-approval-bar", { state: "hidden", timeout: 15_000 });
      assert.deepEqual((await host.invoke("agent_pending_approvals")).items, []);

      const job = await agent.call("converter.job.submit", submit);
      assert.equal(job.result?.status, "queued", JSON.stringify(job));
      const replay = await agent.call("converter.job.submit", submit);
      assert.deepEqual(replay.result, { idempotent_replay: true, job_id: job.result.job_id, status: "accepted" });
    } finally {
      await agent.close();
      await context.close();
    }
  });
});
