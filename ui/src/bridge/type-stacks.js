// The page's type stacks without the font families the system lacks, as the shell reports them.
// The web view looks a family up again for every size and weight of text it draws, and a design
// face that is not installed costs that lookup each time and draws nothing; left out, the same
// installed faces draw the same text.

// The custom properties of :root that hold the stacks (ui/index.html).
export const TYPE_STACKS = ["--font-body", "--font-display", "--font-sans", "--font-mono"];

// The entries of a font-family list, quoted names with their quotes.
function entries(stack) {
  const found = [];
  let current = "";
  let quote = "";
  for (const ch of stack) {
    if (quote) {
      current += ch;
      if (ch === quote) quote = "";
    } else if (ch === '"' || ch === "'") {
      current += ch;
      quote = ch;
    } else if (ch === ",") {
      found.push(current.trim());
      current = "";
    } else {
      current += ch;
    }
  }
  if (current.trim()) found.push(current.trim());
  return found;
}

function familyName(entry) {
  const quoted = /^(["'])(.*)\1$/.exec(entry);
  return (quoted ? quoted[2] : entry).toLowerCase();
}

// `stack` without the named families in `absent` (compared without case); generic families stay,
// as does a stack that would be left empty.
export function withoutFamilies(stack, absent) {
  const names = new Set(absent.map((name) => String(name).toLowerCase()));
  const kept = entries(stack).filter((entry) => !names.has(familyName(entry)));
  return kept.length ? kept.join(", ") : stack;
}

// Rewrites the stacks on `root` (the document element) before anything is laid out.
export function leaveOutAbsentFamilies(root, absent) {
  if (!root || !absent.length) return;
  const style = getComputedStyle(root);
  for (const name of TYPE_STACKS) {
    const stack = style.getPropertyValue(name).trim();
    if (!stack) continue;
    const pruned = withoutFamilies(stack, absent);
    if (pruned !== stack) root.style.setProperty(name, pruned);
  }
}
