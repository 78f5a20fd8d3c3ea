// The selection and a node's run state as signals: the canvas and the run announce changes,
// the views that show them listen. The modules that announce never import a view.

import { page } from "./state.js";

const selectionListeners = [];
const nodeListeners = [];

// Listeners hear the node now selected, or null when the canvas selects nothing.
export function onSelectionChange(listener) {
  selectionListeners.push(listener);
}

export function changeSelection(node) {
  page.SELECTED_NODE = node;
  for (const listener of selectionListeners) listener(node);
}

// Listeners hear a node whose run state or results changed.
export function onNodeChange(listener) {
  nodeListeners.push(listener);
}

export function nodeChanged(node) {
  for (const listener of nodeListeners) listener(node);
}
