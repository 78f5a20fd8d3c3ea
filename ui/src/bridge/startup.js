// The bridge's start-up step, run when the document has loaded.

import { failureText, invokeCommand, isDesktop } from "./host.js";
import { chooseLocalInput } from "./input-picking.js";
import { refreshDesktopHistory } from "./history.js";
import { removeAgentControls, setUpAgentControls, startApprovalPolling } from "./agent-controls.js";

const TITLE = "飞岩格式转换工具";
const HELP_LINES = [
  "1. 拖动或单击左侧格式块添加节点",
  "2. 从输出端口拖线到输入端口",
  "3. 双击输入节点选择本地数据",
  "4. 选中节点配置参数",
  "5. 在输出节点运行转换",
];

function installPageReplacements() {
  globalThis.triggerUpload = chooseLocalInput;
  globalThis.refreshGallery = refreshDesktopHistory;
  globalThis.setGalleryTab = function setGalleryTab() {
    return refreshDesktopHistory();
  };
}

function applyHeaderTexts(header) {
  const subtitle = header.querySelector(".brand-sub");
  if (subtitle) subtitle.textContent = "REDOVovaziviz · C++17 离线版";
  const title = header.querySelector(".brand-title");
  if (title) {
    const logo = document.createElement("img");
    logo.src = "./favicon.png";
    logo.className = "brand-logo";
    logo.alt = "";
    logo.setAttribute("aria-hidden", "true");
    title.replaceChildren(logo, document.createTextNode(TITLE));
  }
  document.title = TITLE + " · REDOVovaziviz";
}

function relabelHistoryButton(header) {
  for (const button of header.querySelectorAll("[onclick]")) {
    if (button.getAttribute("onclick") !== "openGallery()") continue;
    button.textContent = "任务历史";
    button.style.background = "#000";
    button.style.borderColor = "#000";
  }
}

function relabelHistoryDialog() {
  const heading = document.querySelector("#gallery-header .gallery-heading");
  if (heading) heading.textContent = "任务历史";
  const tabs = document.getElementById("gallery-tabs");
  if (tabs) tabs.hidden = true;
  const search = document.getElementById("gallery-search");
  if (search) search.placeholder = "搜索格式、输入或输出路径";
}

function replaceHelpBlock() {
  const help = document.getElementById("sidebar-help");
  if (!help) return;
  const heading = document.createElement("b");
  heading.textContent = "使用方法";
  const lines = HELP_LINES.map((text) => {
    const line = document.createElement("div");
    line.textContent = text;
    return line;
  });
  help.replaceChildren(heading, ...lines);
}

function addEngineBadge(header, desktop) {
  const badge = document.createElement("span");
  badge.id = "desktop-engine-state";
  badge.textContent = desktop ? "正在检查引擎" : "浏览器预览";
  header.appendChild(badge);
  return badge;
}

// The badge's tooltip says why the engine is unavailable.
async function checkEngine(badge) {
  try {
    const manifest = await invokeCommand("engine_manifest", {});
    const ready = Boolean(manifest && manifest.available === true);
    badge.textContent = ready ? "C++ 引擎已就绪" : "引擎不可用";
    badge.classList.toggle("ready", ready);
    const output = manifest && typeof manifest.output === "string" ? manifest.output : "";
    badge.title = ready ? "" : output || "C++ 引擎不可用";
  } catch (error) {
    badge.textContent = "引擎不可用";
    badge.classList.remove("ready");
    badge.title = failureText(error);
  }
}

export function bridgeStartup() {
  installPageReplacements();
  const header = document.getElementById("header");
  if (!header) return;
  const desktop = isDesktop();
  applyHeaderTexts(header);
  relabelHistoryButton(header);
  relabelHistoryDialog();
  replaceHelpBlock();
  const badge = addEngineBadge(header, desktop);
  if (desktop) setUpAgentControls();
  else removeAgentControls();
  if (desktop) startApprovalPolling();
  if (desktop) checkEngine(badge);
}
