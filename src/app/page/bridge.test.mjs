// Page-side pieces of the bridge script, run in a bare context with the globals they use.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const here = new URL(".", import.meta.url);
const pieces = ["ipc-core.js", "language.js", "console.js"].map((f) => readFileSync(new URL(f, here), "utf8"));

function load({ hostname = "app", language = "de-AT", invoke } = {}) {
  const window = {};
  if (invoke) window.__QUARN_INTERNALS__ = { invoke };
  const context = vm.createContext({
    window, navigator: { language }, location: { hostname }, TextEncoder, TextDecoder, btoa, atob,
    Uint8Array, ArrayBuffer, DataView, JSON, Error, String, Promise, console,
  });
  vm.runInContext(pieces.join("\n"), context);
  return context;
}

test("normalizeLanguage maps tags like the shell", () => {
  const { normalizeLanguage } = load();
  const cases = { "de-CH": "de", "pt-BR": "en", NO: "nb", nn_NO: "nb", "EN-us": "en", "": "en", pl: "pl",
                  undefined: "en", xx: "en" };
  for (const [tag, language] of Object.entries(cases)) {
    assert.equal(normalizeLanguage(tag === "undefined" ? undefined : tag), language, tag);
  }
  assert.equal(load().pageLanguage(), "de");
});

test("frames round-trip and the http page sends base64", async () => {
  let sent;
  const reply = (header, body) => {
    const ctx = load();
    return ctx.encodeFrame(header, [body]);
  };
  const echo = async (command, body) => {
    sent = body;
    return reply({ ok: 1, command }, new Uint8Array([9, 8])).buffer;
  };
  const ctx = load({ invoke: echo });
  const result = await ctx.callFrame("store_call", { op: "list" }, [new Uint8Array([1]), new Uint8Array([2, 3])]);
  assert.deepEqual(result.header, { ok: 1, command: "store_call" });
  assert.deepEqual([...result.bytes], [9, 8]);
  assert.ok(sent instanceof Uint8Array);
  const header = new TextEncoder().encode('{"op":"list"}');
  assert.deepEqual([...sent], [header.length, 0, 0, 0, ...header, 1, 2, 3]);

  const http = load({ hostname: "tolvo.localhost", invoke: echo });
  await http.callFrame("store_call", { op: "x" });
  assert.equal(typeof sent, "string");
  assert.deepEqual([...http.replyBytes(sent)].slice(4), [...new TextEncoder().encode('{"op":"x"}')]);

  const none = await load({ invoke: async () => null }).callFrame("x", {});
  assert.equal(none.header, null);
  assert.equal(none.bytes.length, 0);
});

test("replyBytes takes every reply form", () => {
  const { replyBytes } = load();
  assert.deepEqual([...replyBytes(null)], []);
  assert.deepEqual([...replyBytes("AQI=")], [1, 2]);
  assert.deepEqual([...replyBytes(new Uint8Array([5, 6]).buffer)], [5, 6]);
  assert.deepEqual([...replyBytes([7, 8])], [7, 8]);
});

test("callShell rejects without the shell", async () => {
  await assert.rejects(load().callShell("shell_log", {}), { message: "Quarn IPC is not available" });
});

test("console values are described for the log", () => {
  const { describeValue } = load();
  const error = new Error("x");
  assert.equal(describeValue(error), "Error: x\n" + error.stack);
  assert.equal(describeValue("text"), "text");
  assert.equal(describeValue({ a: 1 }), '{"a":1}');
  assert.equal(describeValue({ e: new TypeError("t") }).startsWith('{"e":{"name":"TypeError","message":"t"'), true);
  assert.equal(describeValue(undefined), "");
  const cyclic = {};
  cyclic.self = cyclic;
  assert.equal(describeValue(cyclic), "[object Object]");
});
