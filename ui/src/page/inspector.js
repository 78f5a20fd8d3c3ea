// The inspector: what the selected node is, its input, its parameters and, on a sink,
// its run section and results. Every outside text goes in as text.

import { categoryColor, hasCapability, page } from "./state.js";
import { onNodeChange, onSelectionChange } from "./selection.js";
import { findUpstreamInputs, inputNodeReady } from "./graph-queries.js";
import { runConvert } from "./run-convert.js";
import { openPreview } from "./preview.js";
import { acceptFileDropsOn } from "./file-drops.js";

const OSGB_EXAMPLE = "/data/osgb/city_block";

// ---- small DOM helpers -------------------------------------------------------------

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function button(text, className, onClick) {
  const node = el("button", className, text);
  node.type = "button";
  node.addEventListener("click", onClick);
  return node;
}

function panel() {
  return document.getElementById("panel");
}

// The node whose inspector the panel shows, or null while it shows a hint.
let shownNode = null;

function inspectorShows(node) {
  return node !== null && shownNode === node && panel() !== null;
}

function hint(lines) {
  const box = el("div", "panel-hint");
  box.appendChild(el("div", "", lines[0]));
  if (lines[1]) box.appendChild(el("div", "faint", lines[1]));
  return box;
}

export function showDeselectHint() {
  shownNode = null;
  const target = panel();
  if (target) target.replaceChildren(hint(["从左侧拖入格式节点", "或点击右上角加载示例"]));
}

export function showClearedHint() {
  shownNode = null;
  const target = panel();
  if (target) target.replaceChildren(hint(["← 从左侧拖入格式节点"]));
}

// ---- sections --------------------------------------------------------------------

function headingSection(format) {
  const frag = document.createDocumentFragment();
  frag.appendChild(el("h2", "insp-title", format.display_name));
  const meta = el("div", "insp-meta");
  const dot = el("span", "dot", "●");
  dot.style.color = categoryColor(format.category);
  meta.append(
    dot,
    document.createTextNode(String(format.category ?? "")),
    el("span", "faint", "·"),
    document.createTextNode((format.extensions || []).map((e) => "." + e).join(" / ")),
  );
  frag.appendChild(meta);
  return frag;
}

function inputSection(node) {
  const format = node.format;
  const section = el("div", "insp-section");
  if (format.name === "osgb") {
    section.appendChild(el("div", "insp-sub", "数据集目录（服务器路径）"));
    const field = el("input", "path-input");
    field.type = "text";
    field.placeholder = "/path/to/osgb_dataset";
    field.value = node.params.__server_path ? String(node.params.__server_path) : "";
    field.addEventListener("input", () => {
      node.params.__server_path = field.value;
    });
    section.appendChild(field);
    const help = el("div", "param-hint");
    help.append(
      document.createTextNode("OSGB 是目录格式（含 metadata.xml + Data/）。直接填服务器上的绝对路径，例如 "),
      el("span", "osgb-example", OSGB_EXAMPLE),
      document.createTextNode("。"),
    );
    section.appendChild(help);
    return section;
  }
  const zone = el("div", "drop-zone");
  zone.setAttribute("role", "button");
  zone.tabIndex = 0;
  if (node.fileName || node.fileId) {
    zone.classList.add("filled");
    zone.append(el("div", "zone-name", "▣ " + (node.fileName || node.fileId)), el("div", "zone-sub", "点击替换文件"));
  } else {
    zone.append(
      el("div", "zone-name", "点击或拖入文件"),
      el("div", "zone-sub", "." + (format.extensions || []).join(" / .")),
    );
  }
  zone.addEventListener("click", () => {
    if (typeof globalThis.triggerUpload === "function") globalThis.triggerUpload(node);
  });
  acceptFileDropsOn(zone, node);
  section.appendChild(zone);
  return section;
}

function toWhole(value) {
  if (value === "" || value === null || value === undefined) return null;
  const number = parseInt(value, 10);
  return Number.isNaN(number) ? null : number;
}

function toDecimal(value) {
  if (value === "" || value === null || value === undefined) return null;
  const number = parseFloat(value);
  return Number.isNaN(number) ? null : number;
}

function paramField(node, key, spec) {
  const wrap = el("div", "param-field");
  const hasStored = Object.prototype.hasOwnProperty.call(node.params, key);
  const current = hasStored ? node.params[key] : spec.default;
  const label = el("label", "param-label", spec.label || key);
  const type = spec.type;
  if (type === "int" || type === "float") {
    wrap.appendChild(label);
    const input = el("input");
    input.type = "number";
    input.step = type === "int" ? "1" : "any";
    input.value = current === null || current === undefined ? "" : String(current);
    if (spec.optional) input.placeholder = "（自动）";
    input.addEventListener("input", () => {
      node.params[key] = type === "int" ? toWhole(input.value) : toDecimal(input.value);
    });
    wrap.appendChild(input);
  } else if (type === "enum") {
    wrap.appendChild(label);
    const select = el("select");
    const options = Array.isArray(spec.options) ? spec.options : [];
    let chosen = 0;
    options.forEach((option, index) => {
      const item = el("option", "", option.label ?? option.value);
      item.value = String(option.value);
      select.appendChild(item);
      if (String(option.value) === String(current)) chosen = index;
    });
    select.selectedIndex = options.length ? chosen : -1;
    const store = () => {
      const raw = select.value;
      const valueType = spec.value_type;
      if (raw === "") node.params[key] = null;
      else if (valueType === undefined || valueType === "int") node.params[key] = toWhole(raw);
      else if (valueType === "float") node.params[key] = toDecimal(raw);
      else node.params[key] = raw;
    };
    select.addEventListener("change", store);
    store();
    wrap.appendChild(select);
  } else if (type === "string") {
    wrap.appendChild(label);
    const input = el("input");
    input.type = "text";
    input.value = current === null || current === undefined ? "" : String(current);
    input.addEventListener("input", () => {
      node.params[key] = input.value;
    });
    wrap.appendChild(input);
  } else if (type === "bool") {
    wrap.appendChild(label);
    const row = el("label", "param-bool");
    const box = el("input");
    box.type = "checkbox";
    box.checked = current === true;
    const store = () => {
      node.params[key] = box.checked;
    };
    box.addEventListener("input", store);
    box.addEventListener("change", store);
    row.appendChild(box);
    if (spec.hint) row.appendChild(el("span", "param-hint", spec.hint));
    wrap.appendChild(row);
    return wrap;
  } else {
    wrap.appendChild(label);
    return wrap;
  }
  if (spec.hint) wrap.appendChild(el("div", "param-hint", spec.hint));
  return wrap;
}

function parameterSection(node) {
  const format = node.format;
  const schema = format.params_schema || {};
  let fields = null;
  if (hasCapability(format, "write") && schema.write && Object.keys(schema.write).length) fields = schema.write;
  else if (hasCapability(format, "read") && schema.read && Object.keys(schema.read).length) fields = schema.read;
  if (!fields) return null;
  const section = el("div", "insp-section");
  section.appendChild(el("div", "insp-sub", "参数"));
  for (const [key, spec] of Object.entries(fields)) section.appendChild(paramField(node, key, spec || {}));
  return section;
}

function sourceName(source, position) {
  if (source.fileName) return String(source.fileName);
  if (source.params && source.params.__server_path) return String(source.params.__server_path);
  return "来源 " + position;
}

function kilobytes(bytes) {
  return ((Number(bytes) || 0) / 1024).toFixed(1);
}

function openInNewWindow(url) {
  window.open(url, "_blank");
}

function resultCard(node, result) {
  const frag = document.createDocumentFragment();
  frag.appendChild(el("div", "insp-sub", "转换结果"));
  const card = el("div", "card");
  card.appendChild(el("div", "card-head", "✓ 转换成功"));
  const isWord = result.engine === "vaxo-pdf-docx-cpp";
  const detail = isWord
    ? `${result.document_pages ?? 0} 页 · ${kilobytes(result.size_bytes)} KB\n耗时 ${result.elapsed_seconds}s · 可下载编辑`
    : `${kilobytes(result.size_bytes)} KB · ${result.tile_count ?? 0} tiles · ${result.layer_count} layers\n耗时 ${result.elapsed_seconds}s`;
  card.appendChild(el("div", "card-detail", detail));
  const actions = el("div", "card-actions");
  if (result.preview_url) {
    actions.append(
      button("重新加载 Cesium 预览", "primary", () => openPreview(result.preview_url)),
      button("在新窗口打开", "", () => openInNewWindow(result.preview_url)),
    );
  }
  if (result.job_id) {
    actions.appendChild(
      button(isWord ? "保存 Word 文档到本地" : "保存转换产物到本地", "", () => saveResult(node, result)),
    );
  }
  if (actions.childElementCount) card.appendChild(actions);
  frag.appendChild(card);
  return frag;
}

function saveResult(node, result) {
  const path = node.params.__output_path;
  if (typeof globalThis.saveDesktopArtifact === "function") {
    globalThis.saveDesktopArtifact(result.job_id, node.format.name, typeof path === "string" ? path : "");
  }
}

function batchCard(node, items) {
  const frag = document.createDocumentFragment();
  frag.appendChild(el("div", "insp-sub", "批量转换结果"));
  const card = el("div", "card");
  const succeeded = items.filter((item) => item.success).length;
  const head = succeeded === items.length ? "✓ " : "! ";
  card.appendChild(el("div", "card-head", `${head}${succeeded}/${items.length} 个任务完成`));
  const lines = items.map(
    (item, index) =>
      `${item.success ? "✓ " : "✗ "}${index + 1}. ${item.input_name || "输入"}：${item.success ? "完成" : item.error || "失败"}`,
  );
  card.appendChild(el("div", "card-detail", lines.join("\n")));
  const actions = el("div", "card-actions");
  const firstPreview = items.find((item) => item.success && item.preview_url);
  if (firstPreview) actions.appendChild(button("预览第一个结果", "primary", () => openPreview(firstPreview.preview_url)));
  if (items.every((item) => item.success && item.job_id)) {
    actions.appendChild(
      button("保存全部到本地", "", () => {
        if (typeof globalThis.saveDesktopBatchArtifact === "function") {
          globalThis.saveDesktopBatchArtifact(items, node.format.name);
        }
      }),
    );
  }
  if (actions.childElementCount) card.appendChild(actions);
  frag.appendChild(card);
  return frag;
}

function runSection(node) {
  const section = el("div", "insp-section");
  const sources = findUpstreamInputs(node);
  const ready = sources.length > 0 && sources.every(inputNodeReady);
  let label = "运行转换";
  if (node.isRunning) label = "转换中，请稍候...";
  else if (!ready) label = "⚠ 上游缺少文件";
  const run = button(label, "run-btn", () => runConvert());
  run.id = "run-convert-btn";
  run.disabled = !ready || Boolean(node.isRunning);
  section.appendChild(run);

  if (sources.length) {
    const route = sources.length > 1 ? `批量 ${sources.length} 个输入` : sources[0].format.display_name;
    section.appendChild(el("div", "run-route", `${route} → ${node.format.display_name}`));
    const list = el("div", "source-list");
    sources.forEach((source, index) => {
      const row = el("div", "source-row");
      const name = sourceName(source, index + 1);
      const label = el("span", "source-name", `${index + 1}. ${name}`);
      label.title = name;
      const okay = inputNodeReady(source);
      row.append(label, el("span", okay ? "source-state" : "source-state missing", okay ? "已就绪" : "缺少文件"));
      list.appendChild(row);
    });
    section.appendChild(list);
  }

  if (node.outputError) {
    const card = el("div", "card fail");
    card.append(el("div", "card-head", "转换失败"), el("div", "card-detail", String(node.outputError)));
    section.appendChild(card);
  }
  if (Array.isArray(node.batchData) && node.batchData.length) {
    section.appendChild(batchCard(node, node.batchData));
  } else if (node.outputData) {
    section.appendChild(resultCard(node, node.outputData));
  }
  return section;
}

export function renderPanel(node) {
  const target = panel();
  if (!target || !node || !node.format) return;
  node.params = node.params || {};
  const format = node.format;
  const content = document.createDocumentFragment();
  content.appendChild(headingSection(format));
  if (hasCapability(format, "read")) content.appendChild(inputSection(node));
  const params = parameterSection(node);
  if (params) content.appendChild(params);
  if (hasCapability(format, "write")) content.appendChild(runSection(node));
  target.replaceChildren(content);
  shownNode = node;
}

// The panel follows the selection, and a node's run while the user looks at it: another node
// chosen meanwhile keeps its own inspector, and the node shows its state when chosen again.
export function followSelection() {
  onSelectionChange((node) => {
    if (node) renderPanel(node);
    else showDeselectHint();
  });
  onNodeChange((node) => {
    if (page.SELECTED_NODE === node || inspectorShows(node)) renderPanel(node);
  });
}
