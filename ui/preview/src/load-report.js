// Counters of one load and the texts made from them: status summary, failure lists, failure report.

export const CONTENT_LIMIT = 512;
export const KEPT_FAILURES = 20;
export const LISTED_FAILURES = 5;

export function newLoadReport() {
  return { attempted: 0, loaded: 0, failureCount: 0, failures: [], limitReached: false };
}

export function recordFailure(report, address, error) {
  report.failureCount += 1;
  if (report.failures.length < KEPT_FAILURES) {
    report.failures.push({ address, message: messageOf(error) });
  }
}

export function messageOf(error) {
  if (error && typeof error === "object" && "message" in error) return String(error.message);
  return String(error);
}

export function failureList(report, n) {
  const lines = report.failures
    .slice(0, n)
    .map(({ address, message }) => (message.includes(address) ? message : message + "：" + address));
  if (report.failureCount > lines.length) {
    lines.push("…另有 " + (report.failureCount - lines.length) + " 处失败未列出");
  }
  return lines.join("\n");
}

export function summaryText(report) {
  let text = report.limitReached
    ? "已加载前 " + report.attempted + " 个内容（达到上限，其余未显示）"
    : report.loaded + " 个内容";
  if (report.failureCount > 0) text += "，" + report.failureCount + " 个加载失败";
  return text;
}

export function failureReportText(report) {
  if (report.failureCount === 0) return "";
  return (
    "已显示 " + report.loaded + " 个内容，" + report.failureCount + " 个内容加载失败：\n" +
    failureList(report, LISTED_FAILURES) + "\n（点击本提示可关闭）"
  );
}

export function nothingToShowText(report) {
  const text = "产物中没有可显示的三维内容";
  return report.failureCount > 0 ? text + "：\n" + failureList(report, LISTED_FAILURES) : text;
}
