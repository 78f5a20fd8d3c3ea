// The bridge's conversion route in node: what it hands the host and how it reads the body.
import assert from "node:assert/strict";
import { afterEach, beforeEach, describe, test } from "node:test";
import { installFetchBridge } from "../../ui/src/bridge/routes.js";
import { runTiming } from "../../ui/src/bridge/conversion-run.js";

describe("conversion route", () => {
  let submitted;
  let nativeFetch;
  let bridged;

  beforeEach(() => {
    submitted = [];
    runTiming.sleep = async () => {};
    globalThis.location = new URL("http://app.test/index.html");
    globalThis.__VAXO_SHELL__ = {
      core: {
        invoke: async (command, args) => {
          if (command !== "submit_conversion") throw "unexpected " + command;
          submitted.push(args.request);
          const params = args.request.params;
          if (!params || typeof params !== "object" || Array.isArray(params)) throw "invalid conversion request: params must be an object";
          return { job_id: "job-1-1", status: "failed", stderr: "engine failed", message: "", progress: 0 };
        },
      },
    };
    nativeFetch = globalThis.fetch;
    installFetchBridge();
    bridged = globalThis.fetch;
  });
  afterEach(() => {
    globalThis.fetch = nativeFetch;
    delete globalThis.__VAXO_SHELL__;
    delete globalThis.location;
  });

  const post = async (body) => {
    const res = await bridged("/api/convert", { method: "post", body });
    return [res.status, (await res.json()).detail];
  };

  test("params reach the host as sent; only a missing or null value becomes an empty object", async () => {
    const cases = [
      [undefined, {}, [500, "engine failed"]],
      [null, {}, [500, "engine failed"]],
      [{ a: 1 }, { a: 1 }, [500, "engine failed"]],
      ["fast", "fast", [500, "invalid conversion request: params must be an object"]],
      [[1, 2], [1, 2], [500, "invalid conversion request: params must be an object"]],
    ];
    for (const [params, sent, answer] of cases) {
      submitted = [];
      const body = { file_id: "/in/a.glb", src_format: "glb", dst_format: "3dtiles" };
      if (params !== undefined) body.params = params;
      assert.deepEqual(await post(JSON.stringify(body)), answer, JSON.stringify(params));
      assert.deepEqual(submitted.map((r) => r.params), [sent], JSON.stringify(params));
    }
  });

  test("an absent or empty body is an empty request; any other text must parse", async () => {
    assert.deepEqual(await post(undefined), [400, "请选择本地输入文件或目录"]);
    assert.deepEqual(await post(""), [400, "请选择本地输入文件或目录"]);
    const [status, detail] = await post("  ");
    assert.equal(status, 500);
    assert.match(detail, /^SyntaxError: /);
    assert.deepEqual(submitted, []);
  });
});
