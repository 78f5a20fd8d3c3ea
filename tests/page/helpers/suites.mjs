// The set-up a page test file shares: one browser (and, when asked, one test host and a directory of input
// files) started before the file's tests and closed after them, and a skip reason when chromium or the test
// host is missing. The returned object's browser, host and inputs are set once the before hook has run.
import { after, before } from "node:test";
import { closePageServers, openStarted } from "./app.mjs";
import { chromiumMissing, launchBrowser } from "./browser.mjs";
import { inputDir } from "./inputs.mjs";
import { commands, startupCommands } from "./scripted.mjs";
import { hostMissing, startTestHost } from "./test-host.mjs";

// inputs: files (name -> contents) written to a fresh temporary directory, suite.inputs.
export function browserSuite({ host = false, inputs = null } = {}) {
  const suite = { skip: chromiumMissing() || (host && hostMissing()), browser: null, host: null, inputs: null };
  before(async () => {
    if (suite.skip) return;
    if (inputs) suite.inputs = await inputDir("vaxo-page-inputs-", inputs);
    if (host) suite.host = await startTestHost();
    suite.browser = await launchBrowser();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.host?.stop();
  });
  return suite;
}

// The application page answered in the page by the start-up commands and the given command sources.
// open(extra, options): extra is one more command source (later entries win), options go to openApp.
export function scriptedPages(...sources) {
  const suite = browserSuite();
  after(closePageServers);
  suite.open = (extra = null, options = {}) =>
    openStarted(suite.browser, { scripted: commands(startupCommands(), ...sources, extra || "{}"), ...options });
  return suite;
}

// The application page against the suite's test host, or against another started host.
export function hostPages({ inputs = null } = {}) {
  const suite = browserSuite({ host: true, inputs });
  after(closePageServers);
  suite.open = (host = suite.host) => openStarted(suite.browser, { host });
  return suite;
}
