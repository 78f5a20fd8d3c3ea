// The agent controls, the approval bar and the account panel, with scripted host
// answers and, for the polls, playwright's fake clock.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { calls, logLines, openApp, screenshot } from "./helpers/app.mjs";
import { commands, startupCommands } from "./helpers/scripted.mjs";
import { scriptedPages } from "./helpers/suites.mjs";

const pages = scriptedPages();
const { skip, open } = pages;

// Pending plans held in the page; a decision removes the plan, an unknown plan is refused.
const approvals = `(() => {
  window.__pending = [
    { plan_id: "plan-1", approval_id: "approval-1", created_at: 1, expires_at: 901, src_format: "glb", dst_format: "3dtiles", input_name: "<b>bold</b>.glb", output_name: "o" },
    { plan_id: "plan-2", approval_id: "approval-2", created_at: 1, expires_at: 901, src_format: "shp", dst_format: "", input_name: "roads.shp", output_name: "o" },
    { plan_id: "plan-3", approval_id: "approval-3", created_at: 1, expires_at: 901, src_format: "obj", dst_format: "glb", output_name: "o" },
    { plan_id: "plan-4", approval_id: "approval-4", created_at: 1, expires_at: 901, src_format: "obj", dst_format: "glb", input_name: "d.obj", output_name: "o" },
    { plan_id: "plan-5", approval_id: "approval-5", created_at: 1, expires_at: 901, src_format: "obj", dst_format: "glb", input_name: "e.obj", output_name: "o" },
    "not an object",
  ];
  return {
    agent_pending_approvals: () => ({ items: window.__pending }),
    agent_decide_plan: ({ planId, decision }) => {
      const at = window.__pending.findIndex((p) => p && p.plan_id === planId);
      if (at < 0 || window.__expired === planId) {
        if (at >= 0) window.__pending.splice(at, 1);
        throw "no pending approval for that plan";
      }
      window.__pending.splice(at, 1);
      return { approval_id: "approval-x", decision, plan_id: planId };
    },
  };
})()`;

function bar(page) {
  return page.evaluate(() => {
    const el = document.getElementById("agent-approval-bar");
    if (!el || el.hidden) return null;
    return {
      summary: el.querySelector(".approval-summary").textContent,
      rows: [...el.querySelectorAll(".approval-row")].map((r) => [
        r.querySelector(".approval-label").textContent,
        r.querySelector(".approval-label").children.length,
        [...r.querySelectorAll("button")].map((b) => b.textContent).join("/"),
      ]),
      inHeader: el.parentElement.id,
    };
  });
}

describe("approval bar", { skip }, () => {
  test("five pending plans: count, three rows, names as text, decisions", async () => {
    const { page, context } = await open(approvals);
    await page.waitForSelector("#agent-approval-bar:not([hidden])");
    assert.deepEqual(await bar(page), {
      summary: "泽斐计划待审批 5",
      rows: [
        ["<b>bold</b>.glb → 3DTILES", 0, "批准/拒绝"],
        ["roads.shp → 未知格式", 0, "批准/拒绝"],
        [" → GLB", 0, "批准/拒绝"],
      ],
      inHeader: "header",
    });
    await page.click("#agent-approval-bar .approval-row:nth-of-type(1) .approval-approve");
    await page.waitForFunction(() => document.querySelector(".approval-summary")?.textContent === "泽斐计划待审批 4");
    await page.click("#agent-approval-bar .approval-row:nth-of-type(1) .approval-reject");
    await page.waitForFunction(() => document.querySelector(".approval-summary")?.textContent === "泽斐计划待审批 3");
    const decisions = (await calls(page, "agent_decide_plan")).map((c) => c.args);
    assert.deepEqual(decisions, [
      { planId: "plan-1", decision: "approved" },
      { planId: "plan-2", decision: "rejected" },
    ]);

    // an expired approval: the refusal is logged and the row goes on the refresh
    await page.evaluate(() => {
      window.__expired = "plan-3";
    });
    await page.click("#agent-approval-bar .approval-row:nth-of-type(1) .approval-approve");
    await page.waitForFunction(() => document.querySelector(".approval-summary")?.textContent === "泽斐计划待审批 2");
    assert.ok((await logLines(page)).includes("计划审批失败: no pending approval for that plan"));

    await page.evaluate(() => {
      window.__pending.length = 0;
    });
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.waitForFunction(() => document.getElementById("agent-approval-bar").hidden);
    assert.equal(await page.$eval("#agent-approval-bar", (e) => getComputedStyle(e).display), "none");
    await context.close();
  });

  test("a click held across a refresh that finds the same plans still decides", async () => {
    const { page, context } = await open(approvals);
    await page.waitForSelector("#agent-approval-bar:not([hidden]) .approval-row");
    const at = await page.$eval("#agent-approval-bar .approval-row:nth-of-type(2) .approval-approve", (e) => {
      const r = e.getBoundingClientRect();
      return [r.left + r.width / 2, r.top + r.height / 2];
    });
    await page.mouse.move(at[0], at[1]);
    await page.mouse.down();
    // The refresh (here on focus, as the 4 s poll does) is answered and drawn before the release.
    await page.evaluate(async () => {
      window.dispatchEvent(new Event("focus"));
      await new Promise((drawn) => setTimeout(drawn, 0));
    });
    await page.mouse.up();
    await page.waitForFunction(() => window.__VAXO_TEST__.calls.some((c) => c.command === "agent_decide_plan"), null, { timeout: 5000 });
    assert.deepEqual((await calls(page, "agent_decide_plan")).map((c) => c.args), [{ planId: "plan-2", decision: "approved" }]);
    await context.close();
  });

  test("one poll every 4 s and on focus, shown without waiting for the engine check", async () => {
    const slowEngine = `{ engine_manifest: () => new Promise(() => {}) }`;
    const app = await openApp(pages.browser, { scripted: commands(startupCommands(), approvals, slowEngine), clock: true });
    const { page, context } = app;
    await page.waitForSelector("#agent-approval-bar:not([hidden])");
    assert.equal(await page.$eval("#desktop-engine-state", (e) => e.textContent), "正在检查引擎");
    await page.clock.pauseAt(Date.now() + 10_000);
    const count = async () => (await calls(page, "agent_pending_approvals")).length;
    const start = await count();
    // Each 4 s tick asks once; the call is recorded when the page's command promise runs.
    for (let i = 0; i < 3; i += 1) {
      await page.clock.runFor(4_000);
      await page.waitForFunction((n) => window.__VAXO_TEST__.calls.filter((c) => c.command === "agent_pending_approvals").length >= n, start + i + 1);
    }
    assert.equal((await count()) - start, 3);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.waitForFunction((n) => window.__VAXO_TEST__.calls.filter((c) => c.command === "agent_pending_approvals").length === n, start + 4);
    await page.clock.runFor(3_900);
    assert.equal((await count()) - start, 4);
    await context.close();
  });

  test("a failing pending-approval command hides the bar silently", async () => {
    const failing = `{ agent_pending_approvals: () => Promise.reject("approval task failed: gone") }`;
    const { page, context } = await open(failing);
    await page.waitForFunction(() => window.__VAXO_TEST__.calls.some((c) => c.command === "agent_pending_approvals"));
    await page.waitForTimeout(200);
    assert.equal(await bar(page), null);
    assert.ok(!(await logLines(page)).some((l) => l.includes("approval")));
    await context.close();
  });
});

describe("pairing button", { skip }, () => {
  test("a started pairing shows the code; a failed one says why", async () => {
    const { page, context } = await open(`{ agent_connect_zephel: () => ({ request_id: "req-1", challenge_id: "c", code: "048213", expires_at: Math.floor(Date.now() / 1000) + 60, deep_link: "quillon://converter/connect?request=req-1" }) }`);
    assert.equal(await page.$eval("#zephel-agent-button", (e) => [e.textContent, e.title, e.type, e.className].join("|")), "泽斐智能体|打开独立的 QUILLON 智能体并发起配对|button|primary");
    await page.click("#zephel-agent-button");
    await page.waitForFunction(() => document.getElementById("zephel-connection-state").classList.contains("ready"));
    assert.equal(await page.$eval("#zephel-connection-state", (e) => e.textContent), "已唤起泽斐智能体 · 验证码 048213");
    assert.equal((await logLines(page))[0], "已向泽斐智能体发起连接，请确认验证码 048213");
    await page.evaluate(() => {
      window.__VAXO_TEST__.scripted.agent_connect_zephel = () => Promise.reject("未找到泽斐智能体。请先安装泽斐，或设置 QUILLON_EXECUTABLE；也可手动打开 quillon://x");
    });
    await page.click("#zephel-agent-button");
    await page.waitForFunction(() => document.getElementById("zephel-connection-state").textContent === "泽斐智能体未连接");
    assert.equal((await logLines(page))[0], "泽斐智能体连接失败: 未找到泽斐智能体。请先安装泽斐，或设置 QUILLON_EXECUTABLE；也可手动打开 quillon://x");
    await context.close();
  });
});

describe("pairing code lifetime", { skip }, () => {
  // The host's code is valid until its expiry second included; then it leaves the header.
  test("the code is shown until it expires, then the state is unconnected again", async () => {
    const ticket = `{ agent_connect_zephel: () => ({ request_id: "req-1", challenge_id: "c", code: "048213",
      expires_at: Math.floor(Date.now() / 1000) + 60, deep_link: "quillon://converter/connect?request=req-1" }) }`;
    const { page, context } = await open(ticket, { clock: true });
    const state = () => page.$eval("#zephel-connection-state", (e) => [e.textContent, e.classList.contains("ready")]);
    await page.click("#zephel-agent-button");
    await page.waitForFunction(() => document.getElementById("zephel-connection-state").classList.contains("ready"));
    await page.clock.runFor(55_000);
    assert.deepEqual(await state(), ["已唤起泽斐智能体 · 验证码 048213", true]);
    await page.clock.runFor(7_000);
    assert.deepEqual(await state(), ["泽斐智能体未连接", false]);
    await context.close();
  });
});

// Each click issues the next code (c1, c2, ...) valid for 60 s; the host says "waiting" until its
// expiry second has passed and "ended" after, unless window.__states names the challenge's state.
const pairings = `(() => {
  window.__states = {};
  window.__launchFails = null;
  const issued = {};
  let n = 0;
  return {
    agent_connect_zephel: () => {
      if (window.__launchFails) return Promise.reject(window.__launchFails);
      n += 1;
      const ticket = { request_id: "req-" + n, challenge_id: "c" + n, code: String(n).repeat(6), expires_at: Math.floor(Date.now() / 1000) + 60, deep_link: "quillon://converter/connect?request=req-" + n };
      issued[ticket.challenge_id] = ticket;
      return ticket;
    },
    agent_pairing_state: ({ challengeId }) => ({
      state: window.__states[challengeId] || (Date.now() / 1000 < issued[challengeId].expires_at + 1 ? "waiting" : "ended"),
    }),
  };
})()`;

for (const viewport of [{ width: 1280, height: 820 }, { width: 980, height: 640 }]) {
  describe(`a later pairing that fails (${viewport.width}×${viewport.height})`, { skip }, () => {
    // The first agent is paired and working: a second code that expires or is refused, and a launch
    // that fails, are logged and leave the state connected; it reads unconnected once that session ends.
    test("the state stays connected while the first session is live, and the failures are logged", async () => {
      const { page, context } = await open(pairings, { clock: true, viewport });
      const state = () => page.$eval("#zephel-connection-state", (e) => [e.textContent, e.classList.contains("ready")]);
      const click = async (shows) => {
        await page.click("#zephel-agent-button");
        await page.waitForFunction((text) => document.getElementById("zephel-connection-state").textContent === text, shows);
      };
      await click("已唤起泽斐智能体 · 验证码 111111");
      await page.evaluate(() => (window.__states.c1 = "connected"));
      await page.clock.runFor(2_000);
      assert.deepEqual(await state(), ["已唤起泽斐智能体", true]);

      await click("已唤起泽斐智能体 · 验证码 222222");
      await page.clock.runFor(62_000);
      assert.deepEqual(await state(), ["已唤起泽斐智能体", true]);
      assert.equal((await logLines(page))[0], "泽斐智能体配对失败: 验证码已过期");
      await screenshot(page, `pairing-second-failed-${viewport.width}x${viewport.height}`);

      await click("已唤起泽斐智能体 · 验证码 333333");
      await page.evaluate(() => (window.__states.c3 = "ended"));
      await page.clock.runFor(2_000);
      assert.deepEqual(await state(), ["已唤起泽斐智能体", true]);
      assert.equal((await logLines(page))[0], "泽斐智能体配对失败: 验证码未通过验证");

      await page.evaluate(() => (window.__launchFails = "未找到泽斐智能体。请先安装泽斐，或设置 QUILLON_EXECUTABLE；也可手动打开 quillon://x"));
      await page.click("#zephel-agent-button");
      await page.waitForFunction(() => document.querySelector("#log-content > div").textContent.includes("泽斐智能体连接失败: "));
      assert.deepEqual(await state(), ["已唤起泽斐智能体", true]);

      await page.evaluate(() => (window.__states.c1 = "ended"));
      await page.clock.runFor(2_000);
      assert.deepEqual(await state(), ["泽斐智能体未连接", false]);
      await context.close();
    });
  });
}

// auth_status answers window.__user while window.__signedIn, else the signed-out status.
const account = `{
  auth_status: () => (window.__signedIn
    ? { authenticated: true, subject_id: "u-1", username: "lilei", display_name: "__displayName" in window ? window.__displayName : "李雷", email: window.__email ?? null, expires_at: 2000000000 }
    : { authenticated: false, subject_id: null, username: null, display_name: null, email: null, expires_at: null }),
  auth_login_start: () => (window.__loginFails ? Promise.reject(window.__loginFails) : { started: true, url: "https://auth/", mode: "m", redirect_uri: "r", expires_at: 1 }),
  auth_register_start: () => (window.__registerFails ? Promise.reject(window.__registerFails) : { started: true, url: "https://auth/register" }),
  auth_logout: () => new Promise((resolve, reject) => { window.__finishLogout = (error) => { window.__signedIn = false; error ? reject(error) : resolve({ authenticated: false }); }; }),
}`;

function userArea(page) {
  return page.evaluate(() => ({
    login: !document.getElementById("login-btn").hidden,
    register: !document.getElementById("register-btn").hidden,
    info: !document.getElementById("user-info").hidden,
    name: document.getElementById("user-name").textContent,
    tip: document.getElementById("user-info").title,
  }));
}

const statusCalls = async (page) => (await calls(page, "auth_status")).length;

describe("account panel", { skip }, () => {
  test("signed-in names and tooltip", async () => {
    const cases = [
      ["window.__signedIn = true; window.__email = 'li@example.com';", "李雷", "李雷 · li@example.com"],
      ["window.__signedIn = true; window.__displayName = null;", "lilei", "lilei"],
    ];
    for (const [setup, name, tip] of cases) {
      const { page, context } = await open(account, { before: setup });
      assert.deepEqual(await userArea(page), { login: false, register: false, info: true, name, tip });
      await context.close();
    }
  });

  test("the sign-in poll runs once a second until signed in, and logs success once", async () => {
    const { page, context } = await open(account, { clock: true });
    await page.clock.pauseAt(Date.now() + 5_000);
    await page.click("#login-btn");
    await page.waitForFunction(() => [...document.querySelectorAll("#log-content > div")].some((d) => d.textContent.includes("已打开瓦索统一身份认证")));
    const start = await statusCalls(page);
    // A poll schedules the next one only once its answer is in: each tick waits for that.
    const nextPollScheduled = () => page.waitForFunction(() => DESKTOP_AUTH_POLL_TIMER !== null);
    for (let i = 0; i < 3; i += 1) {
      await nextPollScheduled();
      await page.clock.runFor(1_000);
    }
    await nextPollScheduled();
    assert.ok((await statusCalls(page)) - start >= 2, "polled about once a second");
    await page.evaluate(() => {
      window.__signedIn = true;
    });
    await page.clock.runFor(1_100);
    await page.waitForFunction(() => !document.getElementById("user-info").hidden);
    const stopped = await statusCalls(page);
    await page.clock.runFor(10_000);
    assert.equal(await statusCalls(page), stopped, "no check after success");
    const lines = await logLines(page);
    assert.equal(lines.filter((l) => l === "登录成功：李雷").length, 1);
    assert.equal((await userArea(page)).name, "李雷");
    await context.close();
  });

  test("the poll ends silently after five minutes; a later sign-in shows on focus; pressing twice keeps one poll", async () => {
    const { page, context } = await open(account, { clock: true });
    await page.clock.pauseAt(Date.now() + 5_000);
    await page.click("#login-btn");
    await page.waitForFunction(() => [...document.querySelectorAll("#log-content > div")].some((d) => d.textContent.includes("已打开瓦索统一身份认证")));
    await page.click("#login-btn");
    await page.waitForFunction(() => [...document.querySelectorAll("#log-content > div")].filter((d) => d.textContent.includes("已打开瓦索统一身份认证")).length === 2);
    const start = await statusCalls(page);
    const nextPollScheduled = () => page.waitForFunction(() => DESKTOP_AUTH_POLL_TIMER !== null);
    for (let i = 0; i < 10; i += 1) {
      await nextPollScheduled();
      await page.clock.runFor(1_000);
    }
    await nextPollScheduled();
    const inTen = (await statusCalls(page)) - start;
    assert.ok(inTen >= 8 && inTen <= 11, "one poll, not two: " + inTen);
    await page.clock.runFor(300_000);
    const ended = await statusCalls(page);
    await page.clock.runFor(30_000);
    assert.equal(await statusCalls(page), ended, "no check after five minutes");
    assert.equal((await userArea(page)).login, true);

    await page.evaluate(() => {
      window.__signedIn = true;
    });
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.waitForFunction(() => !document.getElementById("user-info").hidden);
    await context.close();
  });

  test("sign-out redraws at once; a failed sign-out is logged and the state reloaded", async () => {
    const { page, context } = await open(account, { before: "window.__signedIn = true;" });
    await page.click("#user-info button");
    await page.evaluate(() => window.__finishLogout());
    await page.waitForFunction(() => !document.getElementById("login-btn").hidden);
    assert.deepEqual(await userArea(page), { login: true, register: true, info: false, name: "李雷", tip: "李雷" });
    assert.equal((await logLines(page))[0], "已退出登录");

    await page.evaluate(() => {
      window.__signedIn = true;
      return loadAuthState();
    });
    const before = await statusCalls(page);
    await page.click("#user-info button");
    await page.evaluate(() => window.__finishLogout("AUTH_CREDENTIAL_STORE_UNAVAILABLE: 无法删除本地保存的登录状态"));
    await page.waitForFunction(() => !document.getElementById("login-btn").hidden);
    const lines = await page.$$eval("#log-content > div", (els) => els.slice(0, 1).map((e) => [e.className, e.textContent.replace(/^\[[^\]]*\] /, "")]));
    assert.deepEqual(lines, [["err", "AUTH_CREDENTIAL_STORE_UNAVAILABLE: 无法删除本地保存的登录状态"]]);
    assert.equal(await statusCalls(page), before + 1, "the state was read again");
    await context.close();
  });

  test("failed sign-in start and registration are logged; registration starts no poll", async () => {
    const { page, context } = await open(account);
    await page.click("#register-btn");
    await page.waitForFunction(() => document.querySelector("#log-content > div").textContent.includes("已打开注册页面，请在瓦索统一身份认证中完成注册"));
    const afterRegister = await statusCalls(page);
    await page.waitForTimeout(1500);
    assert.equal(await statusCalls(page), afterRegister);
    await page.evaluate(() => {
      window.__registerFails = "registration task failed: boom";
      window.__loginFails = "AUTH_SERVICE_UNAVAILABLE: 无法启动本地登录回调";
    });
    await page.click("#register-btn");
    await page.waitForFunction(() => document.querySelector("#log-content > div").textContent.includes("registration task failed: boom"));
    await page.click("#login-btn");
    await page.waitForFunction(() => document.querySelector("#log-content > div").textContent.includes("AUTH_SERVICE_UNAVAILABLE: 无法启动本地登录回调"));
    await page.waitForTimeout(1500);
    assert.equal(await statusCalls(page), afterRegister, "no poll after a failed start");
    await context.close();
  });
});
