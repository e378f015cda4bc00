// The WebMCP hook in a bare context: a fake shell records the commands it is sent.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { randomUUID } from "node:crypto";
import vm from "node:vm";

const src = new URL("../../", import.meta.url);
const pieces = ["app/page/ipc-core.js", "app/page/language.js", "agent/page/webmcp.js"]
  .map((f) => readFileSync(new URL(f, src), "utf8"));

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function load({ modelContext } = {}) {
  const sent = [];
  const polls = [];
  const record = async (command, args) => { sent.push({ command, args: JSON.parse(JSON.stringify(args ?? null)) }); };
  const window = { __QUARN_INTERNALS__: { invoke: record, tell: record } };
  const navigator = { language: "en" };
  const document = {};
  if (modelContext) navigator.modelContext = modelContext;
  const context = vm.createContext({
    window, navigator, document, location: { hostname: "app" }, crypto: { randomUUID },
    setTimeout, clearTimeout, setInterval: (fn) => polls.push(fn), MutationObserver: class {},
    TextEncoder, TextDecoder, btoa, atob, Uint8Array, ArrayBuffer, DataView, JSON, Error, String, Promise, Object,
    Map, Set, Array, Number, console,
  });
  vm.runInContext(pieces.join("\n") + "\ninstallAgentTools();", context);
  const reports = () => sent.filter((s) => s.command === "agent_tools_changed").map((s) => s.args);
  const results = () => sent.filter((s) => s.command === "agent_tool_result").map((s) => s.args);
  const states = () => sent.filter((s) => s.command === "agent_page_state").map((s) => s.args);
  return { window, navigator, document, sent, reports, results, states, poll: () => polls[0]() };
}

test("without WebMCP the substitute's methods sit on a prototype and registrations reach the shell", async () => {
  const page = load();
  const { navigator, document } = page;
  assert.equal(navigator.modelContext, document.modelContext);
  assert.equal(Object.hasOwn(navigator.modelContext, "registerTool"), false);
  assert.deepEqual(page.reports(), [{ pageId: page.reports()[0].pageId, native: false, tools: [] }]);
  assert.match(page.reports()[0].pageId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);

  navigator.modelContext.registerTool({ name: "echo", description: "Echo", inputSchema: [1], execute: (a) => a });
  navigator.modelContext.registerTool({ name: "bad" });  // no execute: ignored
  document.modelContext.registerTool({ name: "later", execute: () => 1, annotations: ["x"] });
  await wait(60);
  assert.equal(page.reports().length, 2, "one report per burst");
  const tools = page.reports()[1].tools;
  assert.deepEqual(tools.map((t) => t.name), ["echo", "later"]);
  assert.deepEqual(tools[0].inputSchema, { type: "object", properties: {} });
  assert.equal("annotations" in tools[1], false);
  assert.equal(page.reports()[1].native, false);
});

test("hashes ignore key order; a replaced registration survives the old signal", async () => {
  const page = load();
  const mc = page.navigator.modelContext;
  const first = new AbortController();
  const second = new AbortController();
  mc.registerTool({ name: "a", inputSchema: { type: "object", properties: { q: {}, r: {} } }, execute() {} },
                  { signal: first.signal });
  mc.registerTool({ name: "b", execute() {} });
  mc.registerTool({ name: "a", inputSchema: { properties: { r: {}, q: {} }, type: "object" }, execute() {} },
                  { signal: second.signal });
  await wait(60);
  const [a, b] = page.reports().at(-1).tools;
  assert.deepEqual([a.name, b.name], ["a", "b"], "a replaced entry keeps its place");
  assert.equal(a.hash, '["a","",{"properties":{"q":{},"r":{}},"type":"object"},null]');
  first.abort();
  await wait(60);
  assert.deepEqual(page.reports().at(-1).tools.map((t) => t.name), ["a", "b"]);
  second.abort();
  await wait(60);
  assert.deepEqual(page.reports().at(-1).tools.map((t) => t.name), ["b"]);
  const aborted = new AbortController();
  aborted.abort();
  mc.registerTool({ name: "c", execute() {} }, { signal: aborted.signal });
  mc.provideContext({ tools: [{ name: "p", execute() {} }] });
  await wait(60);
  assert.deepEqual(page.reports().at(-1).tools.map((t) => t.name), ["p"]);
  mc.clearContext();
  await wait(60);
  assert.deepEqual(page.reports().at(-1).tools, []);
});

test("a native model context keeps its own methods, wrapped on its prototype", async () => {
  const seen = [];
  class NativeContext {
    registerTool(tool) { seen.push(tool.name); return "native answer"; }
    unregisterTool(name) { seen.push("-" + name); }
  }
  const page = load({ modelContext: new NativeContext() });
  assert.equal(page.navigator.modelContext.registerTool({ name: "n", execute() {} }), "native answer");
  page.navigator.modelContext.unregisterTool("n");
  await wait(60);
  assert.deepEqual(seen, ["n", "-n"]);
  assert.equal(page.reports().at(-1).native, true);
  assert.equal(page.document.modelContext, undefined);
});

test("relayed calls: answers, failures and stale requests", async () => {
  const page = load();
  const mc = page.navigator.modelContext;
  mc.registerTool({ name: "echo", execute: (args, client) => client.requestUserInteraction(() => args) });
  mc.registerTool({ name: "boom", execute: () => { throw new Error("it broke"); } });
  mc.registerTool({ name: "text", execute: () => Promise.reject("plain") });
  mc.registerTool({ name: "none", execute: () => undefined });
  mc.registerTool({ name: "cycle", execute: () => { const o = {}; o.self = o; return o; } });
  await wait(60);
  const { pageId, tools } = page.reports().at(-1);
  const hash = Object.fromEntries(tools.map((t) => [t.name, t.hash]));
  const call = (callId, name, extra = {}) =>
    page.window.__tolvoDesktopAgent.call({ callId, pageId, name, hash: hash[name], args: { q: 1 }, ...extra });
  assert.equal(Object.isFrozen(page.window.__tolvoDesktopAgent), true);
  assert.equal(call("1", "echo"), undefined);
  call("2", "boom");
  call("3", "text");
  call("4", "none", { args: null });
  call("5", "cycle");
  call("6", "echo", { pageId: "other" });
  call("7", "gone");
  call("8", "echo", { hash: "old" });
  await wait(30);
  const byId = Object.fromEntries(page.results().map((r) => [r.callId, r]));
  assert.deepEqual(byId["1"], { callId: "1", pageId, ok: true, result: { q: 1 } });
  assert.deepEqual(byId["2"], { callId: "2", pageId, ok: false, error: "it broke" });
  assert.deepEqual(byId["3"], { callId: "3", pageId, ok: false, error: "plain" });
  assert.deepEqual(byId["4"], { callId: "4", pageId, ok: true, result: null });
  assert.deepEqual(byId["5"], { callId: "5", pageId, ok: true, result: "[object Object]" });
  assert.deepEqual(byId["6"], { callId: "6", pageId, ok: false, stale: true,
                                error: "Tolvo was reloaded since the tools were listed." });
  assert.deepEqual(byId["7"], { callId: "7", pageId, ok: false, stale: true, error: 'Tolvo no longer offers "gone".' });
  assert.deepEqual(byId["8"], { callId: "8", pageId, ok: false, stale: true,
                                error: '"echo" changed since the tools were listed.' });
});

test("the agent state is sent when it changes", () => {
  const page = load();
  const pageId = page.states()[0].pageId;
  assert.deepEqual(page.states(), [{ pageId, tolvoReady: false, switchedOn: false, locked: true }]);
  page.window.__tolvoAgentTools = () => ({ switchedOn: true, locked: false });
  page.poll();
  page.poll();
  page.window.__tolvoAgentTools = () => ({ switchedOn: "yes" });
  page.poll();
  page.window.__tolvoAgentTools = () => null;
  page.poll();
  assert.deepEqual(page.states().slice(1), [
    { pageId, tolvoReady: true, switchedOn: true, locked: false },
    { pageId, tolvoReady: true, switchedOn: false, locked: true },
    { pageId, tolvoReady: false, switchedOn: false, locked: true },
  ]);
});
