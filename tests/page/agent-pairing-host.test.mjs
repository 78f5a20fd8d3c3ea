// The header's pairing button against the test host: the host issues the pairing, launches the
// sibling application through the desktop's opener (a stub that records the deep link), and the
// window shows the code that the published pairing request holds; when nothing can launch it, the
// window says so and shows no code.
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { closePageServers, logLines, openStarted, waitForLog } from "./helpers/app.mjs";
import { REPO } from "./helpers/assets.mjs";
import { browserSuite } from "./helpers/suites.mjs";
import { hostMissing, startTestHost } from "./helpers/test-host.mjs";

const OPENER_STUB = path.join(REPO, "tests", "auth", "browser-stub");

const suite = browserSuite();
const skip = suite.skip || hostMissing();
after(closePageServers);

// The sibling's session.open on a connection of its own (kept in `sockets`, for the caller to end),
// answering the request's challenge with `code`; resolves with the reply.
async function openSession(sockets, socketPath, request, code) {
  const socket = net.createConnection(socketPath);
  sockets.push(socket);
  await new Promise((resolve, reject) => {
    socket.once("connect", resolve);
    socket.once("error", reject);
  });
  const reply = new Promise((resolve) => {
    let text = "";
    socket.on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolve(JSON.parse(text.slice(0, text.indexOf("\n"))));
    });
  });
  const params = { protocol_version: "1.0", challenge_id: request.challenge_id, challenge_response: code, client: { product_id: "com.quillon.zephel" } };
  socket.write(JSON.stringify({ jsonrpc: "2.0", id: 1, method: "session.open", params }) + "\n");
  return reply;
}

describe("pairing from the header against the test host", { skip }, () => {
  let work;
  before(async () => {
    work = await mkdtemp(path.join(os.tmpdir(), "vaxo-page-pairing-"));
  });
  after(async () => {
    if (work) await rm(work, { recursive: true, force: true });
  });

  // A host whose opener exits with `exit`; the sibling variables unset.
  const hostWithOpener = (name, exit) =>
    startTestHost({
      env: {
        PATH: OPENER_STUB + ":" + process.env.PATH,
        VAXO_TEST_OPENED: path.join(work, name),
        VAXO_TEST_OPEN_EXIT: String(exit),
        QUILLON_EXECUTABLE: "",
        QUILLON_APP_PATH: "",
      },
    });

  test("a launched sibling: the state shows the published code", { timeout: 60_000 }, async () => {
    const host = await hostWithOpener("opened-ok.txt", 0);
    try {
      const { page, context } = await openStarted(suite.browser, { host });
      await page.click("#zephel-agent-button");
      await page.waitForFunction(() => document.getElementById("zephel-connection-state").classList.contains("ready"));
      const link = (await readFile(path.join(work, "opened-ok.txt"), "utf8")).trim();
      const requestId = /^quillon:\/\/converter\/connect\?request=(req-[0-9a-f-]+)$/.exec(link)?.[1];
      assert.ok(requestId, link);
      const published = JSON.parse(
        await readFile(path.join(host.home, "tmp", "redovovaziviz", "pairing", requestId + ".json"), "utf8"),
      );
      assert.equal(await page.$eval("#zephel-connection-state", (e) => e.textContent), "已唤起泽斐智能体 · 验证码 " + published.code);
      assert.ok((await logLines(page)).includes("已向泽斐智能体发起连接，请确认验证码 " + published.code));
      await context.close();
    } finally {
      await host.stop();
    }
  });

  // The sibling opens its session with the published challenge: the code leaves the header.
  test("a session opened with the code takes it off the state text", { timeout: 60_000 }, async () => {
    const host = await hostWithOpener("opened-session.txt", 0);
    const sockets = [];
    try {
      const { page, context } = await openStarted(suite.browser, { host });
      await page.click("#zephel-agent-button");
      await page.waitForFunction(() => document.getElementById("zephel-connection-state").classList.contains("ready"));
      const link = (await readFile(path.join(work, "opened-session.txt"), "utf8")).trim();
      const requestId = /request=(req-[0-9a-f-]+)$/.exec(link)[1];
      const dir = path.join(host.home, "tmp", "redovovaziviz");
      const request = JSON.parse(await readFile(path.join(dir, "pairing", requestId + ".json"), "utf8"));
      assert.equal(await page.$eval("#zephel-connection-state", (e) => e.textContent), "已唤起泽斐智能体 · 验证码 " + request.code);

      const opened = await openSession(sockets, path.join(dir, "agent-v1.sock"), request, request.code);
      assert.ok(opened.result && opened.result.session_id, JSON.stringify(opened));
      await page.waitForFunction(() => !document.getElementById("zephel-connection-state").textContent.includes("验证码"), null, { timeout: 15_000 });
      const state = await page.$eval("#zephel-connection-state", (e) => [e.textContent, e.classList.contains("ready")]);
      assert.deepEqual(state, ["已唤起泽斐智能体", true]);
      await context.close();
    } finally {
      for (const socket of sockets) socket.destroy();
      await host.stop();
    }
  });

  // The first agent is paired; a second pairing answered with a wrong code fails: the page logs it,
  // the state stays connected, and the host writes its own line.
  test("a second pairing refused leaves the first session connected, and both logs say so", async () => {
    const host = await hostWithOpener("opened-second.txt", 0);
    const sockets = [];
    const dir = path.join(host.home, "tmp", "redovovaziviz");
    // Answers the last published request's challenge with answer(its code).
    const answerLast = async (answer) => {
      const links = (await readFile(path.join(work, "opened-second.txt"), "utf8")).trim().split("\n");
      const requestId = /request=(req-[0-9a-f-]+)$/.exec(links.at(-1))[1];
      const request = JSON.parse(await readFile(path.join(dir, "pairing", requestId + ".json"), "utf8"));
      return openSession(sockets, path.join(dir, "agent-v1.sock"), request, answer(request.code));
    };
    const state = (page) => page.$eval("#zephel-connection-state", (e) => [e.textContent, e.classList.contains("ready")]);
    try {
      const { page, context } = await openStarted(suite.browser, { host });
      await page.click("#zephel-agent-button");
      await page.waitForFunction(() => document.getElementById("zephel-connection-state").textContent.includes("验证码"));
      const first = await answerLast((code) => code);
      assert.ok(first.result && first.result.session_id, JSON.stringify(first));
      await page.waitForFunction(() => document.getElementById("zephel-connection-state").textContent === "已唤起泽斐智能体", null, { timeout: 15_000 });

      await page.click("#zephel-agent-button");
      await page.waitForFunction(() => document.getElementById("zephel-connection-state").textContent.includes("验证码"));
      const second = await answerLast((code) => (code === "000000" ? "000001" : "000000"));
      assert.equal(second.error?.data?.message_key, "agent.pairing.challenge_invalid", JSON.stringify(second));
      await waitForLog(page, `(line) => line === "泽斐智能体配对失败: 验证码未通过验证"`, 15_000);
      assert.deepEqual(await state(page), ["已唤起泽斐智能体", true]);
      assert.match(host.stderr(), /^REDOVovaziviz pairing failed: the agent answered with a wrong code$/m);
      await context.close();
    } finally {
      for (const socket of sockets) socket.destroy();
      await host.stop();
    }
  });

  test("nothing to launch: the state stays unconnected and the log says why", { timeout: 60_000 }, async () => {
    const host = await hostWithOpener("opened-fail.txt", 4);
    try {
      const { page, context } = await openStarted(suite.browser, { host });
      await page.click("#zephel-agent-button");
      await waitForLog(page, `(line) => line.startsWith("泽斐智能体连接失败: 未找到泽斐智能体。")`);
      const line = (await logLines(page)).find((l) => l.startsWith("泽斐智能体连接失败: "));
      assert.match(line, /也可手动打开 quillon:\/\/converter\/connect\?request=req-[0-9a-f-]+$/);
      const state = await page.$eval("#zephel-connection-state", (e) => [e.textContent, e.classList.contains("ready")]);
      assert.deepEqual(state, ["泽斐智能体未连接", false]);
      await context.close();
    } finally {
      await host.stop();
    }
  });
});
