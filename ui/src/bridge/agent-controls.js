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
// expired or was refused the log says so. The state says connected while a session opened from
// this window is live (the host is asked about those too), so a later pairing that fails leaves
// a working agent connected.
export const pairingTiming = { now: () => Date.now(), pollMs: 2000 };
const CALLED = "已唤起泽斐智能体";
// A code's failure answered within this long of its expiry counts as its expiry.
const EXPIRY_MARGIN_MS = 2000;
const pairing = { code: null, sessions: new Set(), poll: null, asking: false, stateless: false };

// Whether a session opened from this window is live, as the host last said.
export function agentSessionLive() {
  return pairing.sessions.size > 0;
}

function drawPairingState() {
  const state = stateText();
  if (!state) return;
  const connected = pairing.code !== null || pairing.sessions.size > 0;
  state.textContent = pairing.code ? CALLED + " · 验证码 " + pairing.code.code : connected ? CALLED : NOT_CONNECTED;
  state.classList.toggle("ready", connected);
}

function dropShownCode() {
  if (pairing.code) clearTimeout(pairing.code.expiry);
  pairing.code = null;
}

function followPairing() {
  const asking = !pairing.stateless && ((pairing.code && pairing.code.challengeId) || pairing.sessions.size > 0);
  if (asking && !pairing.poll) pairing.poll = setInterval(checkPairing, pairingTiming.pollMs);
  if (!asking && pairing.poll) {
    clearInterval(pairing.poll);
    pairing.poll = null;
  }
}

// The host's word on a challenge: "waiting", "connected", "ended", or null from a host without
// the command (then codes leave at their expiry and sessions are not followed).
async function askPairingState(challengeId) {
  if (pairing.stateless) return null;
  try {
    const answer = await invokeCommand("agent_pairing_state", { challengeId });
    return answer && typeof answer.state === "string" ? answer.state : null;
  } catch {
    pairing.stateless = true;
    return null;
  }
}

async function checkShownCode() {
  const code = pairing.code;
  if (!code) return;
  const state = code.challengeId ? await askPairingState(code.challengeId) : null;
  if (pairing.code !== code) return;
  const expired = pairingTiming.now() >= code.expiresMs - EXPIRY_MARGIN_MS;
  if (state === "connected") {
    pairing.sessions.add(code.challengeId);
    dropShownCode();
  } else if (state === "ended" || (state === null && pairingTiming.now() >= code.expiresMs)) {
    dropShownCode();
    pageLog("err", "泽斐智能体配对失败: " + (expired ? "验证码已过期" : "验证码未通过验证"));
  }
}

async function checkPairing() {
  if (pairing.asking) return;
  pairing.asking = true;
  try {
    await checkShownCode();
    for (const challengeId of [...pairing.sessions]) {
      if ((await askPairingState(challengeId)) === "ended") pairing.sessions.delete(challengeId);
    }
  } finally {
    pairing.asking = false;
    drawPairingState();
    followPairing();
  }
}

function showCode(ticket, code) {
  dropShownCode();
  const seconds = Number(ticket && ticket.expires_at);
  const challengeId = ticket && typeof ticket.challenge_id === "string" ? ticket.challenge_id : "";
  const shown = { code, challengeId, expiresMs: Number.isFinite(seconds) ? (seconds + 1) * 1000 : Infinity, expiry: null };
  pairing.code = shown;
  if (Number.isFinite(seconds)) {
    const wait = Math.max(0, shown.expiresMs - pairingTiming.now());
    shown.expiry = setTimeout(() => pairing.code === shown && checkPairing(), wait);
  }
  drawPairingState();
  followPairing();
}

export async function connectZephel() {
  try {
    const ticket = await invokeCommand("agent_connect_zephel", {});
    const code = ticket && ticket.code !== undefined ? String(ticket.code) : "";
    showCode(ticket, code);
    pageLog("info", "已向泽斐智能体发起连接，请确认验证码 " + code);
    return ticket;
  } catch (error) {
    dropShownCode();
    drawPairingState();
    followPairing();
    pageLog("err", "泽斐智能体连接失败: " + failureMessage(error));
    throw error;
  }
}

export function setUpAgentControls() {
  const bar = header();
  if (!bar) return;
  let state = stateText();
  if (!state) state = el("span", undefined, { id: "zephel-connection-state" });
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
  drawPairingState();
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
