// The desktop bridge: connects the page's web API and controls to the host commands.
// Bundled by build.mjs into the page asset /desktop-adapter.js.

import { absentFontFamilies, findInvoke } from "./src/bridge/host.js";
import { installFetchBridge } from "./src/bridge/routes.js";
import { installWindowOpenGuard } from "./src/bridge/window-open.js";
import { createDesktopApi } from "./src/bridge/desktop-api.js";
import {
  cancelDesktopJob,
  retryDesktopJob,
  saveDesktopArtifact,
  saveDesktopBatchArtifact,
  showDesktopOutput,
  showDesktopPreview,
} from "./src/bridge/saving.js";
import {
  getLocale,
  installContextMenuLocalization,
  setLocale,
  translateContextMenuText,
  translateContextMenuTitle,
} from "./src/bridge/menu-i18n.js";
import { installPipelineContextMenuPolicy } from "./src/bridge/menu-policy.js";
import { bridgeStartup } from "./src/bridge/startup.js";
import { droppedFilePaths, installFileDropChannel, isFileDrag } from "./src/bridge/file-drop.js";
import { useLocalInput } from "./src/bridge/input-picking.js";
import { leaveOutAbsentFamilies } from "./src/bridge/type-stacks.js";

// Before anything is laid out: this script follows the page's style in its head.
leaveOutAbsentFamilies(document.documentElement, absentFontFamilies());
installFetchBridge();
installWindowOpenGuard();

if (findInvoke()) {
  Object.defineProperty(globalThis, "VAXODesktop", { value: createDesktopApi(), enumerable: true });
}

Object.assign(globalThis, {
  saveDesktopArtifact,
  saveDesktopBatchArtifact,
  showDesktopOutput,
  showDesktopPreview,
  cancelDesktopJob,
  retryDesktopJob,
});

globalThis.VAXODesktopI18n = Object.freeze({
  getLocale,
  setLocale,
  translateContextMenuText,
  translateContextMenuTitle,
  installContextMenuLocalization,
  installPipelineContextMenuPolicy,
});
installContextMenuLocalization();
installPipelineContextMenuPolicy();

// Files dropped from the file manager become a node's input as a picked file does.
installFileDropChannel();
globalThis.VAXOFileDrop = Object.freeze({ isFileDrag, paths: droppedFilePaths, use: useLocalInput });

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", bridgeStartup, { once: true });
} else {
  bridgeStartup();
}
