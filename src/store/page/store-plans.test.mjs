// The id bloom summary against bit sets computed by a separate implementation, and the materialization plans.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { loadStoreScripts } from "./store-fixture.mjs";

const { get } = loadStoreScripts();
const createIdBloomSummary = get("createIdBloomSummary");
const bloomMightContainId = get("bloomMightContainId");
const plan = get("computeDocumentMaterializationPlan");
const batchPlan = get("computeBatchMaterializationPlan");
const topological = get("topologicalByDependencies");
const plain = (value) => JSON.parse(JSON.stringify(value));

test("bloom summaries match bit sets computed independently", () => {
  // [ids, bitCount, hashCount, bitsetBase64]; the third list's first id holds U+1F600, two UTF-16 code units.
  const cases = [
    [[], 64, 2, "AAAAAAAAAAA="],
    [["a"], 64, 44, "ERERERERERE="],
    [Array.from({ length: 10 }, (_, i) => "id-" + i), 96, 7, "71uF5RlFwLU4e1ZT"],
    [["doc-\u{1F600}", "doc-\u00e9", "x"], 64, 15, "XUYqs7RZ+qw="],
  ];
  for (const [ids, bitCount, hashCount, bitsetBase64] of cases) {
    assert.deepEqual(plain(createIdBloomSummary(ids)), { version: "bloom-v1", totalIds: ids.length, bitCount, hashCount,
                                                         salt: "dremmodb-bloom-v1", bitsetBase64 }, ids.join());
  }
  const thousand = createIdBloomSummary(Array.from({ length: 1000 }, (_, i) => "entry-" + String(i).padStart(4, "0")));
  assert.deepEqual([thousand.bitCount, thousand.hashCount], [9586, 7]);
  const bits = Buffer.from(thousand.bitsetBase64, "base64");
  assert.equal(bits.length, 1199);
  assert.equal(createHash("sha256").update(bits).digest("hex"),
               "0e90ca0c711e16d3c29e7030289b29b5ffa2ae4666eda4818312c4f15601058f");
});

test("bloom tests: members present, the empty set excludes, other versions and salts", () => {
  const ids = ["alpha", "beta", "doc-\u{1F600}"];
  const summary = createIdBloomSummary(ids);
  for (const id of ids) assert.equal(bloomMightContainId(summary, id), true, id);
  const empty = createIdBloomSummary([]);
  assert.equal(["alpha", "x", ""].some((id) => bloomMightContainId(empty, id)), false);
  assert.equal(bloomMightContainId({ ...empty, version: "bloom-v2" }, "anything"), true);
  // A summary made with another salt is tested with that salt: hand-made here with a single bit per id.
  const salted = { version: "bloom-v1", totalIds: 1, bitCount: 64, hashCount: 1, salt: "other", bitsetBase64: "" };
  const withBit = (p) => Buffer.from(Array.from({ length: 8 }, (_, i) => (i === p >> 3 ? 1 << (p & 7) : 0)))
    .toString("base64");
  const matches = [];
  const bitsFor = (salt) => {
    const found = [];
    for (let p = 0; p < 64; p++) {
      if (bloomMightContainId({ ...salted, salt, bitsetBase64: withBit(p) }, "alpha")) found.push(p);
    }
    return found;
  };
  assert.equal(bitsFor("other").length, 1);
  assert.notDeepEqual(bitsFor("other"), bitsFor("dremmodb-bloom-v1"));
});

const change = (id, deps = [], extra = {}) =>
  ({ id, docId: "d", entryType: "doc_change", createdAt: 1, dependencyIds: deps, ...extra });
const snapshot = (id, heads, createdAt, extra = {}) =>
  ({ id, docId: "d", entryType: "doc_snapshot", createdAt, dependencyIds: [], snapshotHeadEntryIds: heads, ...extra });

test("document plans", () => {
  // [name, entries, snapshotEntryId, entryIdsToApply]
  const cases = [
    ["siblings follow their parent in ascending order", [change("c", ["a"]), change("b", ["a"]), change("a")], null,
     ["a", "b", "c"]],
    ["a snapshot covering every change leaves nothing", [change("a"), change("b", ["a"]), snapshot("s", ["b"], 5)], "s",
     []],
    ["of two snapshots covering as much the newer wins",
     [change("a"), change("b", ["a"]), snapshot("s1", ["b"], 5), snapshot("s2", ["b"], 9)], "s2", []],
    ["the snapshot covering more wins over a newer one",
     [change("a"), change("b", ["a"]), snapshot("full", ["b"], 5), snapshot("part", ["a"], 9)], "full", []],
    ["changes after the snapshot are applied",
     [change("a"), change("b", ["a"]), change("c", ["b"]), snapshot("s", ["a"], 5)], "s", ["b", "c"]],
    ["a snapshot without heads covers through its dependencies, and through other snapshots",
     [change("a"), change("b", ["a"]), snapshot("s1", [], 3, { dependencyIds: ["b"] }), snapshot("s2", ["s1"], 4)],
     "s2", []],
    ["two changes depending on each other have no head", [change("a", ["b"]), change("b", ["a"])], null, []],
    ["a third one makes all reachable, in plain id order",
     [change("b", ["a"]), change("a", ["b"]), change("c", ["a"])], null, ["a", "b", "c"]],
    ["without changes the newest snapshot, the first of equals",
     [snapshot("s1", [], 4), snapshot("s2", [], 7), snapshot("s3", [], 7), { id: "x", docId: "d", entryType: "other" }],
     "s2", []],
    ["nothing at all", [], null, []],
  ];
  for (const [name, entries, snapshotEntryId, entryIdsToApply] of cases) {
    assert.deepEqual(plain(plan("d", entries)), { docId: "d", snapshotEntryId, entryIdsToApply }, name);
  }
  const withDiagnostics = plan("d", [change("a"), change("b", ["a"]), change("c", ["a"]), snapshot("s", ["a"], 5)],
                               { includeDiagnostics: true });
  assert.deepEqual(plain(withDiagnostics.diagnostics), { headEntryIds: ["b", "c"], coveredLatestEntryCount: 1,
                                                         uncoveredLatestEntryCount: 2 });
  assert.deepEqual(plain(plan("d", [], { includeDiagnostics: true }).diagnostics),
                   { headEntryIds: [], coveredLatestEntryCount: 0, uncoveredLatestEntryCount: 0 });
});

test("topological order counts repeated dependencies and sorts cycles", () => {
  const deps = (pairs) => new Map(pairs.map(([id, dependencyIds]) => [id, { dependencyIds }]));
  const byId = deps([["b", ["a", "a"]], ["a", []], ["c", ["zz"]]]);
  assert.deepEqual(plain(topological(["b", "a", "c"], byId)), ["a", "b", "c"]);
  const cycle = deps([["y", ["x"]], ["x", ["y"]], ["w", []]]);
  assert.deepEqual(plain(topological(["y", "x", "w"], cycle)), ["w", "x", "y"]);
});

test("batch plans group by document, a document without entries included", () => {
  const other = { ...change("o"), docId: "e" };
  assert.deepEqual(plain(batchPlan([change("a"), other, change("b", ["a"])], ["d", "none", "e"])), {
    plans: [{ docId: "d", snapshotEntryId: null, entryIdsToApply: ["a", "b"] },
            { docId: "none", snapshotEntryId: null, entryIdsToApply: [] },
            { docId: "e", snapshotEntryId: null, entryIdsToApply: ["o"] }],
  });
});
