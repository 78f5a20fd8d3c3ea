// An osgb source is ready once its typed folder path is non-empty, and the path travels as typed.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { calls } from "./helpers/app.mjs";
import { jobCommands } from "./helpers/scripted.mjs";
import { scriptedPages } from "./helpers/suites.mjs";
import { clickTile, connectByMouse, sinkId } from "./helpers/graph.mjs";

const { skip, open } = scriptedPages(jobCommands());

describe("osgb folder path", { skip }, () => {
  test("any non-empty text makes the source ready and is sent unchanged", async () => {
    const { page, context } = await open();
    const sink = await sinkId(page);
    const osgb = await clickTile(page, "input-formats", "osgb");
    await connectByMouse(page, osgb, sink);
    const select = (id) => page.evaluate((nodeId) => CANVAS.processNodeSelected(GRAPH.getNodeById(nodeId)), id);
    const button = () => page.$eval("#run-convert-btn", (e) => [e.textContent, e.disabled]);

    await select(sink);
    assert.deepEqual(await button(), ["⚠ 上游缺少文件", true]);
    for (const [typed, ready] of [["  ", true], ["", false], [" /data/osgb/city ", true]]) {
      await select(osgb);
      await page.fill(".path-input", typed);
      await select(sink);
      assert.deepEqual(await button(), ready ? ["运行转换", false] : ["⚠ 上游缺少文件", true], JSON.stringify(typed));
    }
    await page.click("#run-convert-btn");
    await page.waitForFunction(() => !SELECTED_NODE.isRunning && SELECTED_NODE.outputData);
    const [request] = (await calls(page, "submit_conversion")).map((c) => c.args.request);
    assert.equal(request.input, " /data/osgb/city ");
    assert.equal(request.params.__server_path, " /data/osgb/city ");
    await context.close();
  });
});
