// The canvas menus cut down to what a conversion pipeline needs.

import { openGroupMenusDirectly } from "../litegraph-adapter.js";

export function installPipelineContextMenuPolicy() {
  const LiteGraph = globalThis.LiteGraph;
  const LGraphCanvas = globalThis.LGraphCanvas || (LiteGraph && LiteGraph.LGraphCanvas);
  if (!LiteGraph || !LGraphCanvas) return false;
  if (LGraphCanvas.__vaxoMenuPolicy) return false;
  Object.defineProperty(LGraphCanvas, "__vaxoMenuPolicy", { value: true });
  const proto = LGraphCanvas.prototype;

  proto.getCanvasMenuOptions = function getCanvasMenuOptions() {
    return [{ content: "Add Group", callback: LGraphCanvas.onGroupAdd }];
  };

  proto.getNodeMenuOptions = function getNodeMenuOptions(node) {
    const options = [];
    if (node.clonable !== false) options.push({ content: "Clone Node", callback: LGraphCanvas.onMenuNodeClone });
    options.push({ content: "Collapse Node", callback: LGraphCanvas.onMenuNodeCollapse });
    options.push(null);
    options.push({
      content: "Remove Node",
      disabled: !(node.removable !== false && !node.block_delete),
      callback: LGraphCanvas.onMenuNodeRemove,
    });
    return options;
  };

  proto.getGroupMenuOptions = function getGroupMenuOptions() {
    return [
      { content: "Rename Group", callback: LGraphCanvas.onShowPropertyEditor },
      null,
      {
        content: "Remove Group",
        // The library's own remove takes the selected nodes instead when several are selected.
        callback(value, options, event, menu, group) {
          const graph = group && group.graph;
          if (!graph) return;
          graph.beforeChange();
          graph.remove(group);
          graph.afterChange();
          graph.setDirtyCanvas(true, true);
        },
      },
    ];
  };

  proto.showLinkMenu = function showLinkMenu(link, event) {
    const graph = this.graph;
    new LiteGraph.ContextMenu([{ content: "Delete Link" }], {
      event,
      callback(value) {
        if (value && value.content === "Delete Link" && graph) {
          graph.removeLink(link.id);
          graph.setDirtyCanvas(true, true);
        }
      },
    });
    return false;
  };

  // Nodes enter the graph only from the sidebar: no search box on double-click.
  proto.showSearchBox = function showSearchBox() {
    return null;
  };

  openGroupMenusDirectly(LGraphCanvas, LiteGraph);
  return true;
}
