// The store backend and the transport object against the in-memory stand-in for store_call: the frames each
// sequence of calls sends, transactions on one store one after the other, and what a page load holds on to.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadStoreScripts, FakeStores, manualTimers, settle, latch } from "./store-fixture.mjs";

function backends(options) {
  const loaded = loadStoreScripts(options);
  const make = loaded.get("(target) => new StoreBackend(target, Promise.resolve())");
  const backend = (dbId = "db", kind = "docs") => make({ scope: "s", dbId, kind });
  // Every frame sent, as [op, the header's members other than op and store].
  const sent = (from = 0) => loaded.stores.frames.slice(from).map(({ header }) => {
    const { op, store, ...rest } = header;
    return [op, rest];
  });
  return { ...loaded, backend, sent };
}

const bytes = (text) => new TextEncoder().encode(text);
const insert = (b, id, text) => b.insertEntry(`{"id":"${id}"}`, bytes(text), "h-" + id, "doc", "doc_change", 1, 1, id);

test("empty id lists are answered without a request", async () => {
  const { backend, stores } = backends();
  const b = backend();
  assert.deepEqual([...await b.hasEntries([]), ...await b.getEntryRows([]), await b.deleteEntries([])], [0]);
  assert.equal(stores.frames.length, 0);
  await b.transaction(async (tx) => {
    assert.equal(await tx.deleteEntries([]), 0);
  });
  assert.deepEqual(stores.ops(), ["open", "begin", "commit"]);
});

test("writes wait in the transaction until a read or the commit, their bytes end to end", async () => {
  const { backend, stores, sent } = backends();
  const b = backend();
  await b.init();
  const ids = await b.transaction(async (tx) => {
    assert.equal(await insert(tx, "e1", "hello"), true);
    await insert(tx, "e2", "world!");
    return tx.getAllIds();
  });
  assert.deepEqual(ids, ["e1", "e2"]);
  const frames = sent(1);
  assert.deepEqual(frames.map(([op]) => op), ["begin", "write", "getAllIds", "commit"]);
  assert.deepEqual(frames[1][1].writes.map((w) => [w.id, w.offset, w.length]), [["e1", 0, 5], ["e2", 5, 6]]);
  assert.deepEqual(Object.keys(frames[1][1].writes[0]), ["op", "id", "metaJson", "contentHash", "docId", "entryType",
                                                          "createdAt", "receiptOrder", "offset", "length"]);
  assert.equal(new TextDecoder().decode(stores.frames[2].body), "helloworld!");
  assert.deepEqual(frames[3][1], { writes: [] });
  assert.deepEqual(Object.keys(stores.frames[4].header), ["op", "store", "writes"]);

  const rows = await b.getEntryRows(["e2", "e1"]);
  assert.deepEqual(rows.map((r) => [r.id, new TextDecoder().decode(r.data)]), [["e2", "world!"], ["e1", "hello"]]);
  assert.equal(rows[1].data.buffer.byteLength, 5, "a copy, not a view of the reply");
  assert.deepEqual(Object.keys(stores.frames.at(-1).header), ["op", "ids", "store"]);
});

test("a failing body is rolled back with its writes and the next transaction runs after it", async () => {
  const { backend, stores } = backends();
  const b = backend();
  const failure = new Error("body failed");
  const first = b.transaction(async (tx) => {
    await insert(tx, "lost", "x");
    await tx.hasEntry("lost");
    throw failure;
  });
  const second = b.transaction((tx) => insert(tx, "kept", "y"));
  await assert.rejects(first, (e) => e === failure);
  await second;
  assert.deepEqual(stores.ops(), ["open", "begin", "write", "hasEntry", "rollback", "begin", "commit"]);
  assert.deepEqual(await b.getAllIds(), ["kept"]);
});

test("native failures reach the caller unchanged; a failed commit is rolled back", async () => {
  const { backend, stores } = backends();
  const b = backend();
  stores.fail = (h) => (h.op === "commit" ? "UNIQUE constraint failed: content.content_hash" : undefined);
  await assert.rejects(b.transaction((tx) => insert(tx, "a", "1")),
                       (e) => e === "UNIQUE constraint failed: content.content_hash");
  assert.deepEqual(stores.ops().slice(-2), ["commit", "rollback"]);
  stores.fail = (h) => (h.op === "begin" ? "database is locked" : undefined);
  await assert.rejects(b.transaction(async () => assert.fail("the body must not run")),
                       (e) => e === "database is locked");
  assert.equal(stores.ops().at(-1), "begin", "nothing to roll back");
  stores.fail = (h) => (h.op === "getMeta" ? "disk I/O error" : undefined);
  await assert.rejects(b.getMeta("epoch"), (e) => e === "disk I/O error");
});

test("a write that cannot be flushed fails its transaction, even when the body goes on", async () => {
  const { backend, stores } = backends();
  const b = backend();
  stores.fail = (h) => (h.op === "write" ? "disk full" : undefined);
  await assert.rejects(b.transaction(async (tx) => {
    await insert(tx, "a", "1");
    await tx.getAllIds().catch(() => {});
    return "looked fine";
  }), (e) => e === "disk full");
  assert.deepEqual(stores.ops(), ["open", "begin", "write", "rollback"]);
});

test("transactions of one store run one after the other; different stores overlap", async () => {
  const { backend, stores } = backends();
  const one = backend("one");
  const two = backend("two");
  const hold = latch();
  const order = [];
  const a = one.transaction(async () => {
    order.push("a starts");
    await hold.promise;
    order.push("a ends");
  });
  const b = one.transaction(async () => order.push("b starts"));
  const c = two.transaction(async () => order.push("c on another store"));
  await settle();
  assert.deepEqual(order, ["a starts", "c on another store"]);
  hold.open();
  await Promise.all([a, b, c]);
  assert.deepEqual(order, ["a starts", "c on another store", "a ends", "b starts"]);
  assert.equal(stores.ops().filter((op) => op === "begin").length, 3);
});

test("writes, deletions and clearing outside a transaction wait for the running one", async () => {
  const { backend, stores, sent } = backends();
  const b = backend();
  await b.init();
  await insert(b, "old", "o");
  const hold = latch();
  const tx = b.transaction(async (t) => {
    await insert(t, "inside", "i");
    await hold.promise;
    throw new Error("rolled back");
  });
  await settle();
  const outside = [b.setMeta("epoch", "E"), insert(b, "alone", "a"), b.deleteEntries(["old"])];
  // A read outside runs at once, inside the native transaction, after flushing what the body wrote.
  assert.deepEqual(await b.hasEntries(["inside", "old"]), ["inside", "old"]);
  const before = stores.frames.length;
  await settle();
  assert.equal(stores.frames.length, before, "nothing outside is sent while the body runs");
  hold.open();
  await assert.rejects(tx, { message: "rolled back" });
  await Promise.all(outside);
  const ops = sent(before).map(([op, h]) => [op, h.writes?.[0]?.op ?? h.id ?? h.ids?.join()]);
  assert.deepEqual(ops, [["rollback", undefined], ["write", "setMeta"], ["hasEntry", "alone"], ["write", "insertEntry"],
                         ["deleteEntries", "old"]]);
  assert.deepEqual(await b.getAllIds(), ["alone"]);
  assert.equal(await b.getMeta("epoch"), "E");
  await b.clearAll();
  assert.deepEqual(await b.getAllIds(), []);
});

test("insertEntry outside a transaction asks first and sends nothing for a known id", async () => {
  const { backend, stores } = backends();
  const b = backend();
  assert.equal(await insert(b, "a", "1"), true);
  const before = stores.frames.length;
  assert.equal(await insert(b, "a", "2"), false);
  assert.deepEqual(stores.ops(before), ["hasEntry"]);
});

test("opens wait for the reset, are shared, and a failed one is tried again", async () => {
  const stores = new FakeStores();
  const resetGate = latch();
  stores.gate = (h) => (h.op === "reset" ? resetGate.promise : undefined);
  const { get } = loadStoreScripts({ stores });
  const { storeTransport } = get("installStoreTransport()");
  const target = { scope: "s", dbId: "db", kind: "docs" };
  const first = storeTransport.call({ target, method: "getAllIds", args: [] });
  await settle();
  assert.deepEqual(stores.ops(), ["reset"]);
  resetGate.open();
  await first;
  await storeTransport.call({ target, method: "hasEntries", args: [["x"]] });
  assert.deepEqual(stores.ops().filter((op) => op === "open").length, 2, "one for docs, one for attachments");

  let refuse = true;
  const fresh = backends();
  fresh.stores.fail = (h) => (h.op === "open" && refuse ? "unable to open database file" : undefined);
  const b = fresh.backend();
  await assert.rejects(b.getAllIds(), (e) => e === "unable to open database file");
  refuse = false;
  assert.deepEqual(await b.getAllIds(), []);
  assert.deepEqual(fresh.stores.ops(), ["open", "open", "getAllIds"]);
});

test("a failed reset fails every open of the page load with its text", async () => {
  const stores = new FakeStores();
  stores.fail = (h) => (h.op === "reset" ? "poisoned lock: another task failed inside" : undefined);
  const { get } = loadStoreScripts({ stores });
  const { storeTransport } = get("installStoreTransport()");
  const target = { scope: "s", dbId: "db", kind: "docs" };
  for (let i = 0; i < 2; i++) {
    await assert.rejects(storeTransport.call({ target, method: "getStoreHead", args: [] }),
                         (e) => e === "poisoned lock: another task failed inside");
  }
  assert.deepEqual(stores.ops(), ["reset"]);
});

test("storeAdmin drops the deleted stores' backends and rebuilds every engine", async () => {
  const { get, stores } = loadStoreScripts();
  const { storeTransport, storeAdmin } = get("installStoreTransport()");
  const head = (scope, dbId) =>
    storeTransport.call({ target: { scope, dbId, kind: "docs" }, method: "getStoreHead", args: [] });
  const opens = () => stores.frames.filter((f) => f.header.op === "open")
    .map((f) => `${f.header.scope}/${f.header.dbId}`);
  const first = await head("s", "one");
  await head("s", "two");
  await head("t", "one");
  assert.equal(opens().length, 6);

  await assert.rejects(storeAdmin.deleteStores({}), { message: "deleteStores needs a scope" });
  await assert.rejects(storeAdmin.deleteStores({ scope: "", dbId: "one" }), { message: "deleteStores needs a scope" });
  assert.equal(stores.ops().includes("deleteStores"), false);

  assert.equal(await storeAdmin.deleteStores({ scope: "s", dbId: "one" }), 2);
  const again = await head("s", "one");
  assert.notEqual(again.epoch, first.epoch);
  await head("s", "two");
  await head("t", "one");
  assert.deepEqual(opens().slice(6), ["s/one", "s/one"], "only the deleted database opens again");

  assert.equal(await storeAdmin.deleteStores({ scope: "s" }), 4);
  await head("s", "two");
  await head("t", "one");
  assert.deepEqual(opens().slice(8), ["s/two", "s/two"]);
  const before = stores.frames.length;
  assert.equal(await storeAdmin.deleteAll(), 4);
  await head("t", "one");
  assert.equal(stores.ops(before)[0], "deleteAll");
  assert.deepEqual(opens().slice(10), ["t/one", "t/one"]);
});

test("__tolvoDesktopStoreRequests lists what is waiting, in the order it began", async () => {
  const stores = new FakeStores();
  const hold = latch();
  stores.gate = (h) => (h.op === "getAllIds" ? hold.promise : undefined);
  const { get, window } = loadStoreScripts({ stores });
  const { storeTransport } = get("installStoreTransport()");
  const call = (dbId, kind, method) => storeTransport.call({ target: { scope: "s", dbId, kind }, method, args: [] });
  const waiting = call("slow", "docs", "getAllIds");
  const quick = call("quick", "attachments", "awaitIndexReady");
  const listed = structuredClone(window.__tolvoDesktopStoreRequests());
  assert.deepEqual(listed.map((r) => [r.method, r.dbId, r.kind]),
                   [["getAllIds", "slow", "docs"], ["awaitIndexReady", "quick", "attachments"]]);
  await quick;
  await new Promise((resolve) => setTimeout(resolve, 15));
  const later = window.__tolvoDesktopStoreRequests();
  assert.equal(later.length, 1);
  assert.ok(later[0].ms >= 10 && later[0].ms > listed[0].ms, JSON.stringify([listed, later]));
  assert.equal(later[0].since, listed[0].since);
  hold.open();
  await waiting;
  assert.deepEqual(window.__tolvoDesktopStoreRequests().length, 0);
});

test("bytes nobody takes within a minute are dropped", async () => {
  const timers = manualTimers();
  const { get } = loadStoreScripts({ timers });
  const { storeTransport } = get("installStoreTransport()");
  const target = { scope: "s", dbId: "db", kind: "docs" };
  const meta = { id: "e", docId: "d", entryType: "doc_change", createdAt: 1, contentHash: "h", dependencyIds: [] };
  const put = (blobId) => storeTransport.call({ target, method: "putEntries", args: [[{ meta, length: 1 }]], blobId });

  await storeTransport.sendBytes("late", new Uint8Array([1]));
  timers.advance(59999);
  await storeTransport.sendBytes("late", new Uint8Array([1]));  // handed over again: a new minute
  timers.advance(59999);
  await storeTransport.sendBytes("forgotten", new Uint8Array([2]));
  await put("late");
  timers.advance(60000);
  assert.equal(timers.pending, 0, "the taken blob's timer is gone with it");
  await assert.rejects(put("forgotten"), { message: "Store RPC: payload not found" });

  const answer = await storeTransport.call({ target, method: "getEntries", args: [["e"]] });
  assert.equal(answer.entries.length, 1);
  timers.advance(60000);
  await assert.rejects(storeTransport.receiveBytes(answer.blobId),
                       { message: "Store RPC: no bytes offered under " + answer.blobId });
});
