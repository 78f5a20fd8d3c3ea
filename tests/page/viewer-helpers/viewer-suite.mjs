// The viewer tests' set-up: the browser (and test host) of browserSuite, and the built viewer served from
// loopback by a static server, with csp on its HTML pages when given. suite.dist is the built viewer's folder.
import { after, before } from "node:test";
import { browserSuite } from "../helpers/suites.mjs";
import { startStaticServer } from "./static-server.mjs";
import { buildViewerOnce } from "./viewer-page.mjs";

export function viewerPages({ host = false, inputs = null, csp = null } = {}) {
  const suite = Object.assign(browserSuite({ host, inputs }), { dist: null, server: null });
  before(async () => {
    if (suite.skip) return;
    suite.dist = await buildViewerOnce();
    suite.server = await startStaticServer(suite.dist, { csp });
  });
  after(async () => {
    await suite.server?.close();
  });
  return suite;
}
