// The account panel against the test host, the fake account service (tests/auth) and a private
// Secret Service: 登录 hands the login page to the browser, the browser's return completes the
// sign-in, the poll shows the account, and 退出 signs out.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { closePageServers, logLines, openStarted } from "./helpers/app.mjs";
import { REPO } from "./helpers/assets.mjs";
import { browserSuite } from "./helpers/suites.mjs";
import { startTestHost, testHostPath } from "./helpers/test-host.mjs";

const FAKE_ACCOUNT = process.env.VAXO_FAKE_ACCOUNT
  ? path.resolve(REPO, process.env.VAXO_FAKE_ACCOUNT)
  : path.join(path.dirname(testHostPath()), "vaxo-fake-account");
const PRIVATE_KEYRING = path.join(REPO, "tests", "auth", "private-keyring");
const BROWSER_STUB = path.join(REPO, "tests", "auth", "browser-stub");

// A helper program that prints one line when ready and runs until its standard input closes.
async function startLineProgram(program, args, pattern) {
  const child = spawn(program, args, { stdio: ["pipe", "pipe", "inherit"] });
  const match = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(program + " did not start")), 30_000);
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`${program} exited with ${code}`));
    });
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const found = pattern.exec(out);
      if (found) {
        clearTimeout(timer);
        resolve(found);
      }
    });
  });
  child.removeAllListeners("exit");
  return {
    match,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const ended = new Promise((resolve) => child.once("exit", resolve));
      child.stdin.end();
      await ended;
    },
  };
}

const suite = browserSuite();
const skip = suite.skip || (!existsSync(FAKE_ACCOUNT) && "fake account service not built: " + FAKE_ACCOUNT);
after(closePageServers);

describe("account panel against the test host", { skip }, () => {
  let work, fake, keyring, host;
  before(async () => {
    work = await mkdtemp(path.join(os.tmpdir(), "vaxo-page-account-"));
    fake = await startLineProgram(FAKE_ACCOUNT, [], /listening (http:\/\/127\.0\.0\.1:\d+)/);
    keyring = await startLineProgram(PRIVATE_KEYRING, [path.join(work, "keyring")], /DBUS_SESSION_BUS_ADDRESS=(\S+)/);
    host = await startTestHost({
      env: {
        VAXO_AUTH_BROKER_URL: fake.match[1],
        DBUS_SESSION_BUS_ADDRESS: keyring.match[1],
        PATH: BROWSER_STUB + ":" + process.env.PATH,
        VAXO_TEST_OPENED: path.join(work, "opened.txt"),
      },
    });
  });
  after(async () => {
    await host?.stop();
    await keyring?.stop();
    await fake?.stop();
    if (work) await rm(work, { recursive: true, force: true });
  });

  const area = (page) =>
    page.evaluate(() => ({
      login: !document.getElementById("login-btn").hidden,
      info: !document.getElementById("user-info").hidden,
      name: document.getElementById("user-name").textContent,
      tip: document.getElementById("user-info").title,
    }));

  test("signs in through the browser and out again", { timeout: 90_000 }, async () => {
    const { page, context } = await openStarted(suite.browser, { host });
    assert.equal((await area(page)).login, true);

    await page.click("#login-btn");
    await page.waitForFunction(() => [...document.querySelectorAll("#log-content > div")].some((d) => d.textContent.includes("已打开瓦索统一身份认证，请在浏览器完成登录")));
    const url = (await readFile(path.join(work, "opened.txt"), "utf8")).trim();
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/desktop\/login\/start\?state=state%2D/);

    // The user's browser: the login page sends it back to the application's loopback callback.
    const browserContext = await suite.browser.newContext();
    const tab = await browserContext.newPage();
    await tab.goto(url);
    assert.equal(await tab.textContent("body"), "登录完成，可以返回飞岩格式转换工具。");
    assert.match(tab.url(), /^http:\/\/127\.0\.0\.1:\d+\/callback\?handoff=/);
    await browserContext.close();

    await page.waitForFunction(() => !document.getElementById("user-info").hidden, null, { timeout: 10_000 });
    assert.deepEqual(await area(page), { login: false, info: true, name: "韩梅梅", tip: "韩梅梅 · meimei@example.com" });
    assert.equal((await logLines(page)).filter((l) => l === "登录成功：韩梅梅").length, 1);

    await page.click("#user-info button");
    await page.waitForFunction(() => !document.getElementById("login-btn").hidden);
    assert.equal((await logLines(page))[0], "已退出登录");
    assert.equal((await host.invoke("auth_status")).authenticated, false);

    // No token, handoff or verifier reaches the page or the host's error stream.
    const shown = (await page.content()) + host.stderr();
    for (const mark of ["refresh-", "access-", "hand+off", "hand%2Boff", "verifier-"]) assert.ok(!shown.includes(mark), mark);
    await context.close();
  });
});
