// The zelk member of the bridge script, over a fake IPC: the header each method sends and what it resolves to.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const pieces = [new URL("../../app/page/ipc-core.js", import.meta.url), new URL("zelk.js", import.meta.url)]
  .map((f) => readFileSync(f, "utf8"));

// A context whose shell answers every zelk_call with `reply(header)`: {header, body} or a thrown text.
function load(reply) {
  const sent = [];
  const window = {
    __QUARN_INTERNALS__: {
      invoke: async (command, body) => {
        const ctx = context;
        const { header, bytes } = ctx.decodeFrame(body);
        sent.push({ command, header: JSON.stringify(header), bytes: [...bytes] });
        const answer = reply(header);
        return ctx.encodeFrame(answer.header, answer.body ? [answer.body] : []).buffer;
      },
    },
  };
  const context = vm.createContext({
    window, navigator: { language: "en" }, location: { hostname: "app" }, TextEncoder, TextDecoder, btoa, atob,
    Uint8Array, ArrayBuffer, DataView, JSON, Error, String, Promise, Object, console,
  });
  vm.runInContext(pieces.join("\n"), context);
  return { zelk: context.zelkMember(), sent };
}

test("each method sends its keys with op last and resolves to its part of the reply", async () => {
  const replies = {
    bind: { header: { endpointId: "e", port: 1 } },
    ticket: { header: { ticket: "endpointabc" } },
    connect: { header: { id: "i1", remoteEndpointId: "r" } },
    accept: { header: null },
    read: { header: { eof: false }, body: new Uint8Array([1, 2]) },
    info: { header: { remoteEndpointId: "r" } },
    status: { header: { bound: false } },
  };
  const { zelk, sent } = load((h) => replies[h.op] ?? { header: {} });
  assert.ok(Object.isFrozen(zelk));
  const key = new Uint8Array(32).fill(7);
  const cases = [
    [() => zelk.bind(key), '{"mdns":true,"op":"bind"}', [...key], { endpointId: "e", port: 1 }],
    [() => zelk.bind(key, { mdns: false, lanOnly: true, op: "x" }), '{"mdns":false,"op":"bind"}', [...key],
      { endpointId: "e", port: 1 }],
    [() => zelk.ticket(), '{"op":"ticket"}', [], "endpointabc"],
    [() => zelk.connect(42, "a/1"), '{"peer":"42","alpn":"a/1","op":"connect"}', [],
      { id: "i1", remoteEndpointId: "r" }],
    [() => zelk.connect("p"), '{"peer":"p","op":"connect"}', [], { id: "i1", remoteEndpointId: "r" }],
    [() => zelk.listen("a/1"), '{"alpn":"a/1","op":"listen"}', [], undefined],
    [() => zelk.accept(), '{"op":"accept"}', [], null],
    [() => zelk.unlisten("a/1"), '{"alpn":"a/1","op":"unlisten"}', [], undefined],
    [() => zelk.read("i1"), '{"id":"i1","op":"read"}', [], new Uint8Array([1, 2])],
    [() => zelk.write("i1", new Uint8Array([5])), '{"id":"i1","op":"write"}', [5], undefined],
    [() => zelk.close("i1"), '{"id":"i1","op":"close"}', [], undefined],
    [() => zelk.info("i1"), '{"id":"i1","op":"info"}', [], { remoteEndpointId: "r" }],
    [() => zelk.status(), '{"op":"status"}', [], { bound: false }],
  ];
  for (const [run, header, bytes, expected] of cases) {
    const result = await run();
    const last = sent.at(-1);
    assert.equal(last.command, "zelk_call");
    assert.equal(last.header, header);
    assert.deepEqual(last.bytes, bytes, header);
    assert.deepEqual(result instanceof Uint8Array ? new Uint8Array(result) : result, expected, header);
  }
});

test("read: null at the end, an empty array for an empty message, and a copy of the reply bytes", async () => {
  let next;
  const { zelk } = load(() => next);
  next = { header: { eof: true } };
  assert.equal(await zelk.read("i1"), null);
  next = { header: { eof: false } };
  const empty = await zelk.read("i1");
  assert.ok(empty instanceof Object && empty.length === 0);
  next = { header: { eof: false }, body: new Uint8Array([9, 9, 9]) };
  const bytes = await zelk.read("i1");
  assert.equal(bytes.byteOffset, 0);
  assert.equal(bytes.buffer.byteLength, 3);
});
