// The fetch patch and the sockets member in a bare context: Node's own Request and Response, a stand-in for the web
// view's fetch and a fake shell that records every command.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const src = new URL("../../", import.meta.url);
const pieces = ["app/page/ipc-core.js", "services/page/fetch-patch.js", "services/page/net-sockets.js"]
  .map((f) => readFileSync(new URL(f, src), "utf8"));
const encoder = new TextEncoder();
const decoder = new TextDecoder();

function frame(header, body = new Uint8Array(0)) {
  const head = encoder.encode(JSON.stringify(header));
  const out = new Uint8Array(4 + head.length + body.length);
  new DataView(out.buffer).setUint32(0, head.length, true);
  out.set(head, 4);
  out.set(body, 4 + head.length);
  return out;
}

function unframe(bytes) {
  const length = new DataView(bytes.buffer, bytes.byteOffset).getUint32(0, true);
  return { header: JSON.parse(decoder.decode(bytes.subarray(4, 4 + length))), body: bytes.subarray(4 + length) };
}

// `web` plays the web view's fetch; `shell` maps a command to its answer (a value, or a function of the args).
function load({ web, shell = {} }) {
  const sent = [];
  const webCalls = [];
  const invoke = async (command, args) => {
    // Objects of the page's realm are copied into this one, so they compare like any other.
    const copy = args instanceof Uint8Array ? args : JSON.parse(JSON.stringify(args ?? null));
    sent.push({ command, args: command === "net_fetch" ? unframe(args) : copy });
    const answer = shell[command];
    return typeof answer === "function" ? answer(args, sent) : answer ?? null;
  };
  const window = {
    __QUARN_INTERNALS__: { invoke },
    fetch: (input, init) => {
      webCalls.push({ input, init });
      return web(input, init);
    },
  };
  const location = { hostname: "app", origin: "tolvo://app", href: "tolvo://app/index.html" };
  const context = vm.createContext({
    window, location, TextEncoder, TextDecoder, btoa, atob, Uint8Array, ArrayBuffer, DataView, JSON, Error,
    TypeError, String, Promise, Set, Date, URL, Request, Response, Headers, ReadableStream, DOMException, Number,
    Boolean, Object,
  });
  vm.runInContext(pieces.join("\n") + "\ninstallFetchPatch();", context);
  const commands = (name) => sent.filter((s) => s.command === name);
  return { fetch: window.fetch, sent, webCalls, commands, context };
}

const refused = () => Promise.reject(new TypeError("Load failed"));
const fetched = (header, body = "") => () => frame(
  { status: 200, statusText: "OK", headers: [], streaming: false, ...header }, encoder.encode(body)).buffer;

test("same-origin, no-cors, same-origin mode and non-http requests never reach the shell", async () => {
  const page = load({ web: async () => new Response("web") });
  for (const [input, init] of [["tolvo://app/data.json"], ["/relative"], ["https://api.example/x", { mode: "no-cors" }],
                               ["https://api.example/x", { mode: "same-origin" }], ["data:text/plain,hi"]]) {
    assert.equal(await (await page.fetch(input, init)).text(), "web");
  }
  assert.equal(page.sent.length, 0);
  assert.equal(page.webCalls.length, 5);
});

test("a refused cross-origin GET goes through the shell, and so does every later request to that origin", async () => {
  const page = load({
    web: refused,
    shell: { net_fetch: fetched({ status: 201, statusText: "Created", headers: [["x-a", "1"]] }, "{\"ok\":1}") },
  });
  const response = await page.fetch("https://api.example:8443/v1?q=1", { headers: { "X-Key": "k" } });
  assert.equal(response.status, 201);
  assert.equal(response.statusText, "Created");
  assert.equal(response.headers.get("x-a"), "1");
  assert.deepEqual(await response.json(), { ok: 1 });
  const [first] = page.commands("net_fetch");
  assert.deepEqual(Object.keys(first.args.header), ["id", "url", "method", "headers", "redirect"]);
  assert.match(first.args.header.id, /^[0-9a-z]+-0$/);
  assert.equal(first.args.header.url, "https://api.example:8443/v1?q=1");
  assert.deepEqual(first.args.header.headers, [["x-key", "k"]]);
  assert.equal(first.args.header.redirect, "follow");
  assert.equal(first.args.body.length, 0);

  await page.fetch("https://api.example:8443/other", { redirect: "manual" });
  assert.equal(page.webCalls.length, 1, "the known origin skips the web view");
  assert.equal(page.commands("net_fetch")[1].args.header.redirect, "manual");
  assert.deepEqual(page.commands("shell_log").map((s) => s.args), [{
    level: "info", message: "requests to https://api.example:8443 go through the shell (no CORS for tolvo://app)",
  }]);
});

test("only requests the web view might not have sent are repeated", async () => {
  const page = load({ web: refused, shell: { net_fetch: fetched({}) } });
  const form = { method: "POST", body: "a=1", headers: { "Content-Type": "application/x-www-form-urlencoded" } };
  await assert.rejects(page.fetch("https://a.example/form", form), (e) => e.message === "Load failed");
  assert.equal(page.commands("net_fetch").length, 0, "a simple POST may have reached the server");

  await page.fetch("https://a.example/json", { method: "POST", body: "{}", headers: { "Content-Type": "application/json" } });
  const [json] = page.commands("net_fetch");
  assert.equal(json.args.header.method, "POST");
  assert.equal(decoder.decode(json.args.body), "{}");

  const other = load({ web: () => Promise.reject(new DOMException("stopped", "AbortError")) });
  await assert.rejects(other.fetch("https://b.example/"), { name: "AbortError" });
  assert.equal(other.sent.length, 0);
});

test("shell failures: the first error while retrying, Load failed on a known origin", async () => {
  let fail = true;
  const page = load({
    web: refused,
    shell: { net_fetch: () => { if (fail) throw "connection refused"; return fetched({})(); } },
  });
  await assert.rejects(page.fetch("https://c.example/"), (e) => e instanceof TypeError && e.message === "Load failed");
  fail = false;
  await page.fetch("https://c.example/");
  fail = true;
  await assert.rejects(page.fetch("https://c.example/"),
                       (e) => e instanceof TypeError && e.message === "Load failed (connection refused)");
});

test("no body for null-body statuses and HEAD", async () => {
  for (const [status, method] of [[204, "GET"], [304, "GET"], [200, "HEAD"]]) {
    const page = load({ web: refused, shell: { net_fetch: fetched({ status }, "ignored") } });
    const response = await page.fetch("https://d.example/", { method });
    assert.equal(response.body, null, `${status} ${method}`);
  }
});

test("an abort while the shell fetches sends net_cancel and rejects with the abort reason", async () => {
  let release;
  const page = load({ web: refused, shell: { net_fetch: () => new Promise((r) => { release = r; }) } });
  const known = page.fetch("https://e.example/first");
  await new Promise((r) => setTimeout(r, 10));
  release(fetched({})());
  await known;
  const controller = new AbortController();
  const pending = page.fetch("https://e.example/slow", { signal: controller.signal });
  await new Promise((r) => setTimeout(r, 10));
  controller.abort();
  release(fetched({})());
  await assert.rejects(pending, { name: "AbortError" });
  const id = page.commands("net_fetch")[1].args.header.id;
  assert.deepEqual(page.commands("net_cancel").map((s) => s.args), [{ id }]);
});

test("an event stream is pulled with net_read until the shell answers no bytes", async () => {
  const chunks = [[1, 2], [3], []];
  const page = load({
    web: refused,
    shell: { net_fetch: fetched({ streaming: true }), net_read: () => new Uint8Array(chunks.shift()).buffer },
  });
  const response = await page.fetch("https://f.example/events");
  assert.deepEqual([...new Uint8Array(await response.arrayBuffer())], [1, 2, 3]);
  assert.equal(page.commands("net_read").length, 3);
  assert.equal(page.commands("net_cancel").length, 0);
});

test("an abort before the first read of a stream cancels it and errors the body", async () => {
  const page = load({
    web: refused,
    shell: { net_fetch: fetched({ streaming: true }), net_read: () => { throw "cancelled"; } },
  });
  const controller = new AbortController();
  const response = await page.fetch("https://g.example/events", { signal: controller.signal });
  controller.abort();
  await assert.rejects(response.text(), { name: "AbortError" });
  const id = page.commands("net_fetch")[0].args.header.id;
  assert.deepEqual(page.commands("net_cancel").map((s) => s.args), [{ id }]);
});

test("the sockets member converts its options and reads the status byte", async () => {
  const replies = [new Uint8Array([1, 65, 66]).buffer, new Uint8Array([0]).buffer];
  const page = load({
    web: refused,
    shell: { net_socket_connect: { id: "s1" }, net_socket_read: () => replies.shift() },
  });
  const sockets = page.context.netSocketsMember();
  assert.ok(Object.isFrozen(sockets));
  assert.deepEqual(await sockets.connect({ host: 42, port: "993" }), { id: "s1" });
  assert.deepEqual(page.sent[0].args, { request: { host: "42", port: 993, tls: false } });
  assert.deepEqual([...await sockets.read("s1")], [65, 66]);
  assert.equal(await sockets.read("s1"), null);
  assert.equal(await sockets.write("s1", new Uint8Array([7])), undefined);
  const written = unframe(page.commands("net_socket_write")[0].args);
  assert.deepEqual([written.header, [...written.body]], [{ id: "s1" }, [7]]);
  assert.equal(await sockets.startTls("s1"), undefined);
  assert.equal(await sockets.close("s1"), undefined);
});
