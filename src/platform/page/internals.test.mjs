// The window shell's page-side IPC object in a bare context, with a fetch that records the requests it gets.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const script = readFileSync(new URL("internals.js", import.meta.url), "utf8");
const partSize = 4 << 20;

// `answer(url, index)` gives each request's {status, body}; every request is kept as {url, type, body, response}.
function load(answer = () => ({ status: 200, body: "null" })) {
  const requests = [];
  const fetch = async (url, init) => {
    const request = { url, type: init.headers["Content-Type"], body: init.body };
    requests.push(request);
    const { status, body } = answer(url, requests.length - 1);
    request.response = new Response(body, { status, headers: { "Content-Type": "application/json" } });
    return request.response;
  };
  const window = { fetch };
  const context = vm.createContext({ window, crypto, Uint8Array, ArrayBuffer, Array, Object, Number, Error });
  vm.runInContext(script, context);
  const { invoke, tell } = window.__QUARN_INTERNALS__;
  return { invoke, tell, requests };
}

const query = (url) => Object.fromEntries(new URL(url.replace("ipc:", "http:")).searchParams);

test("a body up to the part size is one request without an upload", async () => {
  const { invoke, requests } = load(() => ({ status: 200, body: '{"done":1}' }));
  const text = "x".repeat(partSize - '{"t":""}'.length);
  assert.equal(JSON.stringify(await invoke("some command", { t: text })), '{"done":1}');
  assert.equal(requests.length, 1);
  assert.equal(requests[0].url, "ipc://localhost/some%20command");
  assert.equal(requests[0].body, JSON.stringify({ t: text }));
});

test("a larger text crosses in parts, in order, never parting a surrogate pair", async () => {
  const { invoke, requests } = load((url, i) => ({ status: 200, body: i === 2 ? '"joined"' : "null" }));
  // The JSON text's code unit partSize - 1 is the first half of a pair.
  const text = "a".repeat(partSize - 7) + "\u{1F600}" + "b".repeat(partSize);
  assert.equal(await invoke("print_pdf", { t: text }), "joined");
  assert.equal(requests.length, 3);
  const sent = JSON.stringify({ t: text });
  assert.equal(requests.map((r) => r.body).join(""), sent);
  assert.equal(requests[0].body.length, partSize - 1);
  const ids = new Set();
  requests.forEach((r, i) => {
    assert.ok(r.url.startsWith("ipc://localhost/print_pdf?"), r.url);
    assert.equal(r.type, "application/json");
    const q = query(r.url);
    assert.deepEqual([q.part, q.parts], [String(i), "3"]);
    assert.match(q.upload, /^[0-9a-f]{32}$/);
    ids.add(q.upload);
  });
  assert.equal(ids.size, 1);
  await invoke("print_pdf", { t: text });
  assert.notEqual(query(requests[3].url).upload, query(requests[0].url).upload);
});

test("bytes cross as byte ranges of the view they are given", async () => {
  const { invoke, requests } = load();
  const buffer = new Uint8Array(2 * partSize + 10).map((_, i) => i % 251);
  const view = buffer.subarray(5, 5 + partSize + 3);
  await invoke("frame", view);
  assert.equal(requests.length, 2);
  assert.equal(requests[0].type, "application/octet-stream");
  assert.deepEqual(requests.map((r) => r.body.length), [partSize, 3]);
  assert.deepEqual(Buffer.concat(requests.map((r) => r.body)), Buffer.from(view));
});

test("a failing part ends the call with its failure and sends no more", async () => {
  const { invoke, requests } = load((url, i) =>
    i === 1 ? { status: 400, body: '"too many uploads"' } : { status: 200, body: "null" },
  );
  await assert.rejects(invoke("x", { t: "z".repeat(3 * partSize) }), (e) => e === "too many uploads");
  assert.equal(requests.length, 2);
});

test("tell sends what invoke sends, leaves an answer unread and rejects with a failure's value", async () => {
  const cases = [
    { status: 200, body: '{"big":"answer"}', resolves: undefined, read: false },
    { status: 200, body: "not JSON at all", resolves: undefined, read: false },
    { status: 400, body: '"invalid args: callId"', rejects: "invalid args: callId", read: true },
    { status: 500, body: '{"code":"X"}', rejects: { code: "X" }, read: true },
  ];
  for (const c of cases) {
    const { tell, requests } = load(() => c);
    const told = tell("agent_tool_result", { callId: "c1", ok: true });
    if ("rejects" in c) await assert.rejects(told, (value) => JSON.stringify(value) === JSON.stringify(c.rejects), c.body);
    else assert.equal(await told, c.resolves, c.body);
    assert.equal(requests.length, 1);
    assert.equal(requests[0].url, "ipc://localhost/agent_tool_result");
    assert.equal(requests[0].type, "application/json");
    assert.equal(requests[0].body, '{"callId":"c1","ok":true}');
    assert.equal(requests[0].response.bodyUsed, c.read, c.body);
  }
});
