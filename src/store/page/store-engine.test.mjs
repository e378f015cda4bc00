// The store engine behind the RPC server, reached as the web application reaches it (storeTransport.call, with
// payloads handed over by blob id), over the in-memory stand-in for the native stores.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadStoreScripts, FakeStores } from "./store-fixture.mjs";

const plain = (value) => JSON.parse(JSON.stringify(value));

function page() {
  const loaded = loadStoreScripts();
  const { storeTransport, storeAdmin } = loaded.get("installStoreTransport()");
  const encode = loaded.get("encodeRpcValue");
  const decode = loaded.get("decodeRpcValue");
  let blobs = 0;
  const target = { scope: "s", dbId: "db", kind: "docs" };
  // Answers are made in the scripts' context; structuredClone brings them into this one, bytes and all.
  const call = async (method, args = [], over = {}) =>
    structuredClone(decode(await storeTransport.call({ target, method, args: encode(args), ...over })));
  const put = async (entries, over = {}) => {
    const blobId = "blob-" + blobs++;
    const payloads = entries.map((e) => e.encryptedData);
    await storeTransport.sendBytes(blobId, Buffer.concat(payloads));
    const items = entries.map(({ encryptedData, ...meta }) => ({ meta, length: encryptedData.length }));
    return call("putEntries", [items], { blobId, ...over });
  };
  const read = async (ids) => {
    const answer = await call("getEntries", [ids]);
    if (answer.blobId === null) return answer.entries;
    const bytes = await storeTransport.receiveBytes(answer.blobId);
    let at = 0;
    return answer.entries.map(({ meta, length }) => ({ ...meta, encryptedData: bytes.subarray(at, (at += length)) }));
  };
  const data = () => [...loaded.stores.stores.values()].find((s) => s.key === "s\0db\0docs")?.data;
  return { ...loaded, storeTransport, storeAdmin, call, put, read, data, target };
}

let clock = 1700000000000;
const entry = (id, { docId = "doc", type = "doc_change", deps = [], payload = id, ...extra } = {}) => ({
  id, docId, entryType: type, createdAt: clock++, contentHash: "h-" + payload, dependencyIds: deps,
  signature: new Uint8Array([1, 2, 255]), ...extra, encryptedData: Buffer.from(payload),
});

test("putEntries keeps the first of duplicates, skips known ids and writes nothing for known ids only", async () => {
  const p = page();
  await p.put([entry("a"), entry("b", { payload: "first" }), entry("b", { payload: "second" })]);
  assert.deepEqual(plain(await p.call("getStoreHead")).maxReceiptOrder, 2);
  const [b] = await p.read(["b"]);
  assert.equal(Buffer.from(b.encryptedData).toString(), "first");
  assert.equal(b.receiptOrder, 2);

  const before = p.stores.frames.length;
  await p.put([entry("a"), entry("b")]);
  assert.deepEqual(p.stores.ops(before), ["begin", "hasEntries", "commit"]);
  assert.deepEqual(p.stores.frames.at(-1).header.writes, []);
  assert.equal((await p.call("getStoreHead")).maxReceiptOrder, 2);
  assert.equal(p.data().meta.get("nextReceiptOrder"), "3");
});

test("a stored batch is begin, hasEntries and one commit carrying every write and its bytes", async () => {
  const p = page();
  await p.call("getStoreHead");  // bootstrap first
  const before = p.stores.frames.length;
  await p.put([entry("x", { payload: "xx" }), entry("y", { payload: "yyy" })]);
  assert.deepEqual(p.stores.ops(before), ["begin", "hasEntries", "commit"]);
  const commit = p.stores.frames.at(-1);
  assert.deepEqual(commit.header.writes.map((w) => [w.op, w.key ?? w.id, w.offset, w.length]),
                   [["setMeta", "epoch", undefined, undefined], ["setMeta", "nextReceiptOrder", undefined, undefined],
                    ["insertEntry", "x", 0, 2], ["insertEntry", "y", 2, 3]]);
  assert.equal(Buffer.from(commit.body).toString(), "xxyyy");
  const meta = JSON.parse(commit.header.writes[2].metaJson);
  assert.equal(meta.signature, "AQL/");
  assert.equal("encryptedData" in meta, false);
});

test("witness receipts move an entry last; an equal receipt only persists the counters", async () => {
  const p = page();
  await p.put([entry("e1"), entry("e2"), entry("e3")]);
  assert.equal((await p.call("getStoreHead")).maxReceiptOrder, 3);
  await p.call("applyWitnessReceipts", [[{ entryId: "e1", receivedAt: 5, receivedByPublicKey: "pk",
                                           receivedDateSignature: { 0: 7, 2: 9 }, receiptScheme: "w1" },
                                         { entryId: "missing", receivedAt: 5 }, { entryId: "e2" }]]);
  assert.equal((await p.call("getStoreHead")).maxReceiptOrder, 4);
  const scan = await p.call("scanEntriesSince", [null]);
  assert.deepEqual(scan.entries.map((e) => [e.id, e.receiptOrder]), [["e2", 2], ["e3", 3], ["e1", 4]]);
  assert.deepEqual([...scan.entries[2].receivedDateSignature], [7, 0, 9]);
  assert.deepEqual([...scan.entries[2].signature], [1, 2, 255]);

  const before = p.stores.frames.length;
  await p.call("applyWitnessReceipts", [[{ entryId: "e1", receivedAt: 5, receivedByPublicKey: "pk" }]]);
  assert.deepEqual(p.stores.ops(before), ["begin", "getMetadataJson", "commit"]);
  assert.deepEqual(p.stores.frames.at(-1).header.writes.map((w) => w.key), ["epoch", "nextReceiptOrder"]);
  assert.equal((await p.call("getStoreHead")).maxReceiptOrder, 4);
});

test("scans page through the store, look 32 entries ahead and follow filters", async () => {
  const p = page();
  const many = Array.from({ length: 40 }, (_, i) => entry("m" + String(i).padStart(2, "0"),
                                                          { type: i === 39 ? "doc_snapshot" : "doc_change" }));
  await p.put([...many.slice(0, 5), entry("other", { docId: "doc-2" }), ...many.slice(5)]);
  const ids = (r) => r.entries.map((e) => e.id);

  const two = await p.call("scanEntriesSince", [null, 2]);
  assert.deepEqual([ids(two), two.nextCursor, two.hasMore], [["m00", "m01"], { receiptOrder: 2, id: "m01" }, true]);
  const next = await p.call("scanEntriesSince", [two.nextCursor, 2]);
  assert.deepEqual(ids(next), ["m02", "m03"]);

  // The only snapshot lies 35 entries after the first match: beyond the look-ahead, so hasMore is false.
  const before = p.stores.frames.length;
  const changes = { entryTypes: ["doc_change"], creationDateUntil: many[1].createdAt };
  const first = await p.call("scanEntriesSince", [null, 1, changes]);
  assert.deepEqual([ids(first), first.hasMore], [["m00"], false]);
  assert.deepEqual(p.stores.frames.slice(before).map((f) => f.header.limit), [1, 32]);
  const snap = await p.call("scanEntriesSince", [null, 5, { entryTypes: ["doc_snapshot"] }]);
  assert.deepEqual([ids(snap), snap.hasMore], [["m39"], false]);

  const doc = await p.call("scanEntriesSince", [null, 0, { docId: "doc-2" }]);
  assert.deepEqual([ids(doc), doc.nextCursor, doc.hasMore], [[], null, true]);
  const none = await p.call("scanEntriesSince", [{ receiptOrder: 3, id: "m02" }, 0]);
  assert.deepEqual(plain(none), { entries: [], nextCursor: { receiptOrder: 3, id: "m02" }, hasMore: false });
});

test("a long scan reads pages of at most 500 and stops at its limit", async () => {
  const p = page();
  await p.put(Array.from({ length: 1200 }, (_, i) => entry("p" + String(i).padStart(4, "0"), { payload: "x" })));
  const before = p.stores.frames.length;
  const scan = await p.call("scanEntriesSince", [null, 1100]);
  assert.equal(scan.entries.length, 1100);
  assert.equal(scan.hasMore, true);
  const scans = p.stores.frames.slice(before).map((f) => [f.header.cursorId, f.header.limit]);
  assert.deepEqual(scans, [[null, 500], ["p0499", 500], ["p0999", 500], ["p1099", 32]]);
});

test("dependencies resolve breadth first, and a missing one is named with its referrer", async () => {
  const p = page();
  await p.put([entry("root"), entry("mid", { deps: ["root"] }), entry("top", { deps: ["mid", "root"] }),
               entry("broken", { deps: ["gone"] })]);
  assert.deepEqual(await p.call("resolveDependencies", ["top"]), ["root", "mid", "top"]);
  assert.deepEqual(await p.call("resolveDependencies", ["top", { includeStart: false, maxDepth: 1 }]), ["root", "mid"]);
  await assert.rejects(p.call("resolveDependencies", ["broken"]), {
    name: "MissingDependencyError",
    message: "Missing dependency: entry gone (referenced by broken, 1 hop(s) from broken, 1 entries resolved before " +
             "it) is not in the store",
  });
  await assert.rejects(p.call("resolveDependencies", ["nowhere"]),
                       { message: "Missing dependency: start entry nowhere is not in the store" });
});

test("attachment reads walk the chunk chain back from its last chunk", async () => {
  const p = page();
  const chunk = (id, size, deps) => entry(id, { type: "attachment_chunk", deps, originalSize: size, payload: id });
  await p.put([chunk("c1", 4, []), chunk("c2", 4, ["c1"]), chunk("c3", 2, ["c2"]), entry("note")]);
  const plan = (size, range, last = "c3") => p.call("planAttachmentReadByWalkingMetadata", [last, size, range]);
  const mid = await plan(10, { startByte: 3, endByteExclusive: 9 });
  assert.deepEqual([mid.chunkPlans.map((c) => [c.id, c.startByte, c.endByteExclusive]), mid.offsetInFirstChunk],
                   [[["c1", 0, 4], ["c2", 4, 8], ["c3", 8, 10]], 3]);
  const tail = await plan(10, { startByte: 8 });
  assert.deepEqual([tail.chunkPlans.map((c) => c.id), tail.offsetInFirstChunk, tail.endByteExclusive], [["c3"], 0, 10]);
  assert.deepEqual(plain(await plan(10, { startByte: 4, endByteExclusive: 4 })),
                   { attachmentSize: 10, startByte: 4, endByteExclusive: 4, chunkPlans: [], offsetInFirstChunk: 0 });
  const failures = [
    [12, { startByte: 0 }, "c3", "Attachment chunk chain ended before covering declared attachment size 12"],
    [10, { startByte: -1 }, "c3", "Invalid byte range: [-1, 10)"],
    [10, { startByte: 5, endByteExclusive: 4 }, "c3", "Invalid byte range: [5, 4)"],
    [10, { startByte: 0, endByteExclusive: 11 }, "c3", "End byte 11 exceeds attachment size 10"],
    [9, { startByte: 0 }, "c3", "Attachment chunk c1 exceeds declared attachment size 9"],
    [10, { startByte: 0 }, "note", "Entry note is not an attachment chunk"],
    [10, { startByte: 0 }, "lost", "Attachment chunk lost not found in store. The document metadata exists, but the " +
                                   "attachment payload may not be synced locally yet."],
  ];
  for (const [size, range, last, message] of failures) await assert.rejects(plan(size, range, last), { message });
});

test("deletions by attachment, by id and by document; clearing starts a new epoch from 1", async () => {
  const p = page();
  await p.put([entry("d_a_att_0", { type: "attachment_chunk", originalSize: 1 }),
               entry("x1", { type: "attachment_chunk", originalSize: 1, attachmentId: "att" }),
               entry("x2", { type: "attachment_chunk", originalSize: 1, attachmentId: "other", docId: "d" }),
               entry("k1"), entry("k2"), entry("k3", { docId: "gone" })]);
  await p.put([entry("d_a_att_1", { type: "attachment_chunk", originalSize: 1, docId: "d" })]);
  assert.equal(await p.call("deleteEntriesForAttachment", ["d", "att"]), 1);
  assert.equal(await p.call("deleteEntriesForAttachment", ["doc", "att"]), 1);
  assert.equal(await p.call("deleteEntriesForAttachment", ["doc", "none"]), 0);
  assert.equal(await p.call("deleteEntriesById", [["k1", "k2", "nope"]]), 2);
  await p.call("purgeDocHistory", ["gone"]);
  assert.deepEqual((await p.call("getAllIds")).sort(), ["d_a_att_0", "x2"]);
  assert.deepEqual(await p.call("hasEntries", [["x2", "k1", "x2"]]), ["x2", "x2"]);

  const head = await p.call("getStoreHead");
  await p.call("clearAllLocalData");
  const cleared = await p.call("getStoreHead");
  assert.notEqual(cleared.epoch, head.epoch);
  assert.match(cleared.epoch, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(cleared.maxReceiptOrder, 0);
  await p.put([entry("fresh")]);
  assert.equal((await p.read(["fresh"]))[0].receiptOrder, 1);
  assert.equal(p.data().meta.get("epoch"), cleared.epoch);
});

test("reads answer in the asked order and find by document, type and creation time", async () => {
  const p = page();
  const [a, b, c] = [entry("a", { type: "doc_create" }), entry("b", { docId: "doc-b" }), entry("c")];
  await p.put([a, b, c]);
  const got = await p.read(["c", "missing", "a", "c"]);
  assert.deepEqual(got.map((e) => [e.id, Buffer.from(e.encryptedData).toString()]),
                   [["c", "c"], ["a", "a"], ["c", "c"]]);
  assert.deepEqual((await p.call("findNewEntries", [["a"]])).map((m) => m.id).sort(), ["b", "c"]);
  assert.deepEqual((await p.call("findNewEntriesForDoc", [["a"], "doc"])).map((m) => m.id), ["c"]);
  assert.deepEqual((await p.call("findEntries", ["doc_change", b.createdAt, c.createdAt])).map((m) => m.id), ["b"]);
  assert.deepEqual((await p.call("findEntries", ["doc_change", null, null])).map((m) => m.id).sort(), ["b", "c"]);
  assert.equal((await p.call("getEntryMetadata", ["b"])).docId, "doc-b");
  assert.equal(await p.call("getEntryMetadata", ["zzz"]), null);
  const plans = await p.call("planDocumentMaterializationBatch", [["doc", "doc-b"]]);
  assert.deepEqual(plans.plans.map((x) => x.entryIdsToApply), [["a", "c"], ["b"]]);
  assert.deepEqual((await p.call("planDocumentMaterialization", ["doc", { includeDiagnostics: true }])).diagnostics,
                   { headEntryIds: ["a", "c"], coveredLatestEntryCount: 0, uncoveredLatestEntryCount: 2 });
  assert.deepEqual(await p.call("awaitIndexReady"), { phase: "ready", indexingEnabled: true, progress01: 1 });
  const summary = await p.call("getIdBloomSummary");
  assert.deepEqual(summary, plain(p.get("createIdBloomSummary")(["a", "b", "c"])));
});

test("the metadata codec's binary members", () => {
  const { get } = loadStoreScripts();
  const encode = get("encodeMetadata");
  const decode = get("decodeMetadata");
  assert.equal(encode({ id: "e", signature: new Uint8Array([7]).buffer }), '{"id":"e","signature":"Bw=="}');
  const text = encode({ id: "e", signature: new Uint8Array([0, 1]), metadataSignature: null,
                        receivedDateSignature: "AAE=", encryptedData: new Uint8Array(3) });
  assert.equal(text, '{"id":"e","signature":"AAE=","receivedDateSignature":"AAE="}');
  const back = decode(text);
  assert.deepEqual([[...back.signature], [...back.receivedDateSignature], "metadataSignature" in back],
                   [[0, 1], [0, 1], false]);
  for (const bad of [5, true, { a: 1 }, "not base64!"]) {
    assert.throws(() => encode({ id: "e", receivedDateSignature: bad }),
                  { message: "Expected a binary metadata field" });
  }
});

test("random UUIDs need the platform's random source", () => {
  const { context, get } = loadStoreScripts();
  const uuid = get("randomUuidV4");
  const ids = new Set(Array.from({ length: 50 }, () => uuid()));
  assert.equal(ids.size, 50);
  for (const id of ids) assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  context.crypto = {};
  assert.throws(() => uuid(), { message: "crypto.getRandomValues is not available" });
});

test("the RPC server checks the target, then the method, and stores nothing on bad input", async () => {
  const p = page();
  const at = (target) => ({ ...p.target, ...target });
  const refuse = [
    [{ target: at({ scope: "x".repeat(501) }), method: "getAllIds" }, "Store RPC: invalid scope or database id"],
    [{ target: at({ scope: "" }), method: "nope" }, "Store RPC: invalid scope or database id"],
    [{ target: at({ dbId: "a\nb" }), method: "getAllIds" }, "Store RPC: invalid scope or database id"],
    [{ method: "getAllIds" }, "Store RPC: invalid scope or database id"],
    [{ target: at({ kind: "blobs" }), method: "getAllIds" }, "Store RPC: invalid store kind"],
    [{ target: p.target, method: "nope" }, "Store RPC: unknown method nope"],
    [{ target: p.target, method: "getStats" }, "Store RPC: unknown method getStats"],
    [{ target: p.target, method: "getIndexBuildStatus" }, "Store RPC: unknown method getIndexBuildStatus"],
    [{ target: p.target, method: "getCompactionStatus" },
     "Store RPC: getCompactionStatus is not supported by this store"],
    [{ target: p.target, method: "putEntries", args: [[{ meta: { id: "q" }, length: 1 }]] },
     "Store RPC: putEntries without payload"],
    [{ target: p.target, method: "putEntries", args: [[{ meta: { id: "q" }, length: 1 }]], blobId: "never" },
     "Store RPC: payload not found"],
  ];
  for (const [request, message] of refuse) await assert.rejects(p.storeTransport.call(request), { message }, message);
  await assert.rejects(p.put([entry("q", { payload: "abc" })], { args: [[{ meta: { id: "q" }, length: 2 }]] }),
                       { message: "Store RPC: payload has 3 bytes, entries declare 2" });
  assert.equal(p.data()?.entries.size ?? 0, 0);
  assert.deepEqual(await p.call("getAllIds", [], { target: at({ scope: "y".repeat(500) }) }), []);
});

test("one pair of engines per scope and database id; the first options are kept", async () => {
  const p = page();
  const docs = { ...p.target, options: { indexingEnabled: false } };
  const attachments = { ...p.target, kind: "attachments", options: { indexingEnabled: true } };
  const status = (target) => p.storeTransport.call({ target, method: "awaitIndexReady", args: [] });
  assert.equal((await status(docs)).indexingEnabled, false);
  assert.equal((await status(attachments)).indexingEnabled, false);
  await p.put([entry("only-docs")]);
  assert.deepEqual(await p.storeTransport.call({ target: attachments, method: "getAllIds", args: [] }), []);
  assert.deepEqual(p.stores.frames.filter((f) => f.header.op === "open").map((f) => f.header.kind),
                   ["docs", "attachments"]);
});

test("getEntries of nothing offers nothing; offered bytes are taken once", async () => {
  const p = page();
  assert.deepEqual(plain(await p.call("getEntries", [["none"]])), { blobId: null, entries: [] });
  await p.put([entry("e", { payload: "12345" })]);
  const answer = await p.call("getEntries", [["e"]]);
  assert.deepEqual(answer.entries.map((e) => [e.meta.id, e.length]), [["e", 5]]);
  assert.deepEqual(answer.entries[0].meta.signature, new Uint8Array([1, 2, 255]));
  assert.equal(Buffer.from(await p.storeTransport.receiveBytes(answer.blobId)).toString(), "12345");
  for (const blobId of [answer.blobId, "never-offered"]) {
    await assert.rejects(p.storeTransport.receiveBytes(blobId),
                         { message: "Store RPC: no bytes offered under " + blobId });
  }
});

test("a failed bootstrap fails every operation of that engine with its error", async () => {
  const stores = new FakeStores();
  stores.fail = (h) => (h.op === "getMeta" ? "database disk image is malformed" : undefined);
  const loaded = loadStoreScripts({ stores });
  const { storeTransport } = loaded.get("installStoreTransport()");
  const target = { scope: "s", dbId: "db", kind: "docs" };
  for (const method of ["getStoreHead", "getAllIds"]) {
    await assert.rejects(storeTransport.call({ target, method, args: [] }),
                         (e) => e === "database disk image is malformed");
  }
});
