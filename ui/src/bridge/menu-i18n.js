// Chinese or English labels for the graph library's context menus.

// [library label, zh-CN, en-US or null for the label in title case]
const rows = [
  ["Add Node", "添加节点", null],
  ["Add Group", "添加分组", null],
  ["Align", "对齐", null],
  ["Close subgraph", "关闭子图", null],
  ["Inputs", "输入", null],
  ["Outputs", "输出", null],
  ["Properties", "属性", null],
  ["Title", "标题", null],
  ["Mode", "模式", null],
  ["Resize", "调整大小", null],
  ["Collapse", "折叠", null],
  ["Pin", "固定", null],
  ["Colors", "颜色", null],
  ["Shapes", "形状", null],
  ["Clone", "克隆", null],
  ["Clone Node", "克隆节点", null],
  ["Collapse Node", "折叠节点", null],
  ["Remove Node", "删除节点", null],
  ["Rename Group", "重命名分组", null],
  ["Remove Group", "删除分组", null],
  ["Align Selected To", "对齐所选节点到", null],
  ["Remove", "删除", null],
  ["Color", "颜色", null],
  ["Font size", "字号", null],
  ["Disconnect Links", "断开连接", null],
  ["Cannot remove", "无法删除", null],
  ["Remove Slot", "删除端口", null],
  ["Rename Slot", "重命名端口", null],
  ["Edit Group", "编辑分组", null],
  ["Group", "分组", null],
  ["Action", "动作", null],
  ["Event", "事件", null],
  ["Delete", "删除", null],
  ["Delete Link", "删除连接", null],
  ["Search", "搜索", null],
  ["On Executed", "执行时", null],
  ["Always", "始终", null],
  ["On Event", "事件触发时", null],
  ["Never", "从不", null],
  ["On Trigger", "触发时", null],
  ["Top", "顶部", null],
  ["Bottom", "底部", null],
  ["Left", "左侧", null],
  ["Right", "右侧", null],
  ["default", "默认", null],
  ["box", "方形", null],
  ["round", "圆角", "Rounded"],
  ["card", "卡片", null],
  ["circle", "圆形", null],
  ["No color", "无颜色", null],
  ["red", "红色", null],
  ["brown", "棕色", null],
  ["green", "绿色", null],
  ["blue", "蓝色", null],
  ["pale_blue", "淡蓝色", null],
  ["cyan", "青色", null],
  ["purple", "紫色", null],
  ["yellow", "黄色", null],
  ["black", "黑色", null],
  ["title", "标题", null],
  ["description", "描述", null],
  ["material_id", "材质 ID", "Material ID"],
];

function titleCase(label) {
  return label
    .replace(/_/g, " ")
    .split(" ")
    .map((word) => (word ? word[0].toUpperCase() + word.slice(1) : word))
    .join(" ");
}

export const contextMenuMessages = Object.freeze(
  rows.map(([key, zh, en]) => Object.freeze({ key, "zh-CN": zh, "en-US": en || titleCase(key) })),
);

// Every key and every translation names its row; the first row in table order wins.
const aliases = new Map();
for (const row of contextMenuMessages) {
  for (const text of [row.key, row["zh-CN"], row["en-US"]]) {
    if (!aliases.has(text)) aliases.set(text, row);
  }
}

const colourRows = new Map(
  ["No color", "red", "brown", "green", "blue", "pale_blue", "cyan", "purple", "yellow", "black"].map((key) => [
    key.toLowerCase(),
    contextMenuMessages.find((row) => row.key === key),
  ]),
);

const slotTypeTitles = {
  mesh: { "zh-CN": "网格", "en-US": "Mesh" },
  string: { "zh-CN": "文本", "en-US": "String" },
  number: { "zh-CN": "数值", "en-US": "Number" },
  boolean: { "zh-CN": "布尔值", "en-US": "Boolean" },
};

export function normalizeLocale(value) {
  return String(value ?? "").trim().toLowerCase().startsWith("en") ? "en-US" : "zh-CN";
}

function initialLocale() {
  if (globalThis.VAXO_LOCALE !== undefined && globalThis.VAXO_LOCALE !== null) return globalThis.VAXO_LOCALE;
  const lang = typeof document !== "undefined" && document.documentElement ? document.documentElement.lang : "";
  return lang || "zh-CN";
}

let currentLocale = normalizeLocale(initialLocale());

export function getLocale() {
  return currentLocale;
}

export function setLocale(value) {
  currentLocale = normalizeLocale(value);
  return currentLocale;
}

export function translateContextMenuText(label) {
  if (typeof label !== "string") return label;
  const row = aliases.get(label);
  if (row) return row[currentLocale];
  if (!label.includes("<")) return label;
  let out = label.replace(
    /(<span class=(['"])property_name\2>)([^<]*)(<\/span>)/g,
    (match, open, quote, text, close) => {
      const named = aliases.get(text);
      return named ? open + named[currentLocale] + close : match;
    },
  );
  // A colour entry ends in its name inside a span; a property's value never changes.
  out = out.replace(/(<span\b[^>]*>)(No color|pale_blue|red|brown|green|blue|cyan|purple|yellow|black)(<\/span>\s*)$/i, (match, open, name, close) => {
    if (/property_value/.test(open)) return match;
    const colour = colourRows.get(name.toLowerCase());
    return colour ? open + colour[currentLocale] + close : match;
  });
  return out;
}

export function translateContextMenuTitle(title) {
  if (typeof title !== "string") return title;
  if (/^format\//i.test(title)) return currentLocale === "en-US" ? "Format Node" : "格式节点";
  if (/^pipeline\//i.test(title)) return currentLocale === "en-US" ? "Pipeline Node" : "管线节点";
  const slotType = slotTypeTitles[title.toLowerCase()];
  if (slotType) return slotType[currentLocale];
  return translateContextMenuText(title);
}

// Replaces the library's menu constructor by one that translates titles and entries
// and keeps everything else, prototype chain included.
export function installContextMenuLocalization() {
  const LiteGraph = globalThis.LiteGraph;
  if (!LiteGraph || typeof LiteGraph.ContextMenu !== "function") return false;
  if (LiteGraph.ContextMenu.__vaxoLocalized) return true;
  const Original = LiteGraph.ContextMenu;
  function LocalizedContextMenu(values, options, ...rest) {
    const opts = options || {};
    if (opts.title !== undefined) opts.title = translateContextMenuTitle(opts.title);
    return Original.call(this, values, opts, ...rest);
  }
  LocalizedContextMenu.prototype = Object.create(Original.prototype, {
    constructor: { value: LocalizedContextMenu, writable: true, configurable: true },
  });
  LocalizedContextMenu.prototype.addItem = function addItem(name, value, options) {
    const element = Original.prototype.addItem.call(this, translateContextMenuText(name), value, options);
    if (element && value && typeof value === "object" && typeof value.title === "string") {
      element.innerHTML = translateContextMenuText(value.title);
    }
    return element;
  };
  for (const key of Object.keys(Original)) LocalizedContextMenu[key] = Original[key];
  Object.defineProperty(LocalizedContextMenu, "__vaxoLocalized", { value: true });
  LiteGraph.ContextMenu = LocalizedContextMenu;
  return true;
}
