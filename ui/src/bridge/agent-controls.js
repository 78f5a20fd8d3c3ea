// The header's agent controls: the pairing button, its state text and the approval bar.

import { failureMessage, failureText, invokeCommand } from "./host.js";
import { pageLog } from "./page-hooks.js";

export const approvalTiming = { pollMs: 4000, maxRows: 3 };

const NOT_CONNECTED = "泽斐智能体未连接";

function header() {
  return document.getElementById("header");
}

function el(tag, text, props) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  if (props) Object.assign(node, props);
  return node;
}

// ---- pairing button -------------------------------------------------------------

function stateText() {
  return document.getElementById("zephel-connection-state");
}

// The code shown is usable once, until its expiry second included. While it is shown the host is
// asked where it stands: once a session opened with it the code leaves the state text; once it
// expired or was used up the state says again that nothing is connected.
export const pairingTiming = { now: () => Date.now(), pollMs: 2000 };
const CALLED = "已唤起泽斐智能体";
let shown = null;

function clearShownCode() {
  if (shown) {
    clearTimeout(shown.expiry);
    clearInterval(shown.poll);
  }
  shown = null;
}

function endShownCode(text, ready) {
  clearShownCode();
  const state = stateText();
  if (!state) return;
  state.textContent = text;
  state.classList.toggle("ready", ready);
}

function followCode(ticket) {
  clearShownCode();
  const seconds = Number(ticket && ticket.expires_at);
  const entry = { expiry: null, poll: null };
  shown = entry;
  if (Number.isFinite(seconds)) {
    const wait = Math.max(0, (seconds + 1) * 1000 - pairingTiming.now());
    entry.expiry = setTimeout(() => shown === entry && endShownCode(NOT_CONNECTED, false), wait);
  }
  const challengeId = ticket && typeof ticket.challenge_id === "string" ? ticket.challenge_id : "";
  if (!challengeId) return;
  let asking = false;
  entry.poll = setInterval(async () => {
    if (asking || shown !== entry) return;
    asking = true;
    try {
      const answer = await invokeCommand("agent_pairing_state", { challengeId });
      if (shown !== entry) return;
      if (answer && answer.state === "connected") endShownCode(CALLED, true);
      else if (answer && answer.state === "ended") endShownCode(NOT_CONNECTED, false);
    } catch {
      // A host without the command: the code still leaves at its expiry.
      clearInterval(entry.poll);
    } finally {
      asking = false;
    }
  }, pairingTiming.pollMs);
}

export async function connectZephel() {
  const state = stateText();
  try {
    const ticket = await invokeCommand("agent_connect_zephel", {});
    const code = ticket && ticket.code !== undefined ? String(ticket.code) : "";
    if (state) {
      state.textContent = CALLED + " · 验证码 " + code;
      state.classList.add("ready");
    }
    followCode(ticket);
    pageLog("info", "已向泽斐智能体发起连接，请确认验证码 " + code);
    return ticket;
  } catch (error) {
    clearShownCode();
    if (state) {
      state.textContent = NOT_CONNECTED;
      state.classList.remove("ready");
    }
    pageLog("err", "泽斐智能体连接失败: " + failureMessage(error));
    throw error;
  }
}

export function setUpAgentControls() {
  const bar = header();
  if (!bar) return;
  let state = stateText();
  if (!state) state = el("span", undefined, { id: "zephel-connection-state" });
  state.textContent = NOT_CONNECTED;
  state.setAttribute("aria-live", "polite");
  let button = document.getElementById("zephel-agent-button");
  if (!button) button = el("button", undefined, { id: "zephel-agent-button" });
  button.type = "button";
  button.classList.add("primary");
  button.textContent = "泽斐智能体";
  button.title = "打开独立的 QUILLON 智能体并发起配对";
  button.removeAttribute("onclick");
  if (!button.dataset.zephelBound) {
    button.dataset.zephelBound = "1";
    button.addEventListener("click", () => {
      connectZephel().catch(() => {});
    });
  }
  bar.insertBefore(button, bar.firstChild);
  bar.insertBefore(state, button);
}

export function removeAgentControls() {
  for (const id of ["zephel-agent-button", "zephel-connection-state"]) {
    const node = document.getElementById(id);
    if (node) node.remove();
  }
}

// ---- approval bar ---------------------------------------------------------------

const approvals = { started: false, inFlight: false, bar: null, timer: null, drawn: "", measured: null };

// The bar hangs below the header; the page gives it a row of that height (--approval-bar-row, with
// 4 px above and below it), so that while plans wait it covers nothing. The row follows the bar's
// height as its rows wrap at another window width.
const BAR_ROW_MARGIN = 8;

function reserveBarRow(bar) {
  const app = document.getElementById("app");
  if (!app) return;
  const height = bar && !bar.hidden ? bar.getBoundingClientRect().height : 0;
  app.style.setProperty("--approval-bar-row", height > 0 ? Math.ceil(height) + BAR_ROW_MARGIN + "px" : "0px");
}

function followBarHeight(bar) {
  if (approvals.measured === bar || typeof ResizeObserver !== "function") return;
  approvals.measured = bar;
  new ResizeObserver(() => reserveBarRow(bar)).observe(bar);
}

function approvalBar() {
  if (approvals.bar && approvals.bar.isConnected) return approvals.bar;
  let bar = document.getElementById("agent-approval-bar");
  if (!bar) {
    const head = header();
    if (!head) return null;
    bar = el("div", undefined, { id: "agent-approval-bar" });
    head.appendChild(bar);
  }
  approvals.bar = bar;
  followBarHeight(bar);
  return bar;
}

function hideBar() {
  const bar = approvals.bar && approvals.bar.isConnected ? approvals.bar : document.getElementById("agent-approval-bar");
  if (!bar) return;
  bar.hidden = true;
  bar.style.display = "none";
  bar.replaceChildren();
  approvals.drawn = "";
  reserveBarRow(bar);
}

function decisionButton(text, className, planId, decision) {
  const button = el("button", text, { type: "button", className });
  button.addEventListener("click", () => decidePlan(planId, decision));
  return button;
}

function drawBar(items) {
  const pending = Array.isArray(items) ? items.filter((item) => item && typeof item === "object" && !Array.isArray(item)) : [];
  if (pending.length === 0) {
    hideBar();
    return;
  }
  const bar = approvalBar();
  if (!bar) return;
  // The same plans keep their buttons: a redraw between a press and its release would lose the click.
  const shown = pending.slice(0, approvalTiming.maxRows);
  const drawn = JSON.stringify([pending.length, shown.map((item) => [item.plan_id, item.input_name, item.dst_format])]);
  if (drawn === approvals.drawn && !bar.hidden && bar.childElementCount > 0) return;
  approvals.drawn = drawn;
  bar.replaceChildren();
  bar.hidden = false;
  bar.style.display = "";
  bar.appendChild(el("strong", "泽斐计划待审批 " + pending.length, { className: "approval-summary" }));
  for (const item of shown) {
    const row = el("span", undefined, { className: "approval-row" });
    const target = item.dst_format ? String(item.dst_format).toUpperCase() : "未知格式";
    const label = el("span", (item.input_name ? String(item.input_name) : "") + " → " + target, { className: "approval-label" });
    label.title = label.textContent;
    row.append(
      label,
      decisionButton("批准", "approval-approve", item.plan_id, "approved"),
      decisionButton("拒绝", "approval-reject", item.plan_id, "rejected"),
    );
    bar.appendChild(row);
  }
  reserveBarRow(bar);
}

export async function refreshApprovals() {
  if (approvals.inFlight) return;
  approvals.inFlight = true;
  try {
    const answer = await invokeCommand("agent_pending_approvals", {});
    drawBar(answer && answer.items);
  } catch {
    hideBar();
  } finally {
    approvals.inFlight = false;
  }
}

export async function decidePlan(planId, decision) {
  try {
    await invokeCommand("agent_decide_plan", { planId, decision });
  } catch (error) {
    pageLog("err", "计划审批失败: " + failureText(error));
  }
  await refreshApprovals();
}

export function startApprovalPolling() {
  if (approvals.started) {
    refreshApprovals();
    return;
  }
  approvals.started = true;
  refreshApprovals();
  window.addEventListener("focus", () => refreshApprovals());
  approvals.timer = setInterval(() => refreshApprovals(), approvalTiming.pollMs);
}
