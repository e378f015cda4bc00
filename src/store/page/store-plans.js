// The store's two pure algorithms over entry metadata: the id bloom summary "bloom-v1" and the plans that tell the
// web application how to rebuild a document from its entries.
//
// The summary's format is shared with every peer that tests ids against it, so each detail below is the format:
// the sizing, FNV-1a and djb2 over the UTF-16 code units of the texts, the positions (h1 + i * h2) mod m computed
// in exact arithmetic (never first cut to 32 bits), bit i being bit (i mod 8) of byte floor(i / 8), and standard
// padded base64 for the set. A summary of another version cannot exclude anything, so it answers "maybe".
//
// Plans read only the members id, entryType, createdAt, dependencyIds and snapshotHeadEntryIds; ties are broken
// by UTF-16 code unit order, as JavaScript compares strings, so two runs over the same entries always agree.

const BLOOM_VERSION = "bloom-v1";
const BLOOM_SALT = "dremmodb-bloom-v1";
const CHANGE_ENTRY_TYPES = new Set(["doc_create", "doc_change", "doc_delete", "doc_undelete"]);
const SNAPSHOT_ENTRY_TYPE = "doc_snapshot";

function bloomSizing(count, falsePositiveRate) {
  if (!(count > 0)) return { bitCount: 64, hashCount: 2 };
  const bitCount = Math.max(64, Math.ceil((-count * Math.log(falsePositiveRate)) / (Math.LN2 * Math.LN2)));
  // Math.round takes halves upward, as the format does.
  return { bitCount, hashCount: Math.max(1, Math.round((bitCount / count) * Math.LN2)) };
}

function fnv1a32(text) {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 16777619) >>> 0;
  return h;
}

function djb2_32(text) {
  let h = 5381;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 33) + text.charCodeAt(i)) >>> 0;
  return h;
}

// Every sum stays below 2^53 for any count a summary can carry, so Number arithmetic is exact here.
function bloomPositions(id, salt, bitCount, hashCount) {
  const h1 = fnv1a32(salt + ":" + id);
  const h2 = djb2_32(id + ":" + salt) || 1;
  const positions = new Array(hashCount);
  for (let i = 0; i < hashCount; i++) positions[i] = (h1 + i * h2) % bitCount;
  return positions;
}

function createIdBloomSummary(ids, falsePositiveRate = 0.01) {
  const { bitCount, hashCount } = bloomSizing(ids.length, falsePositiveRate);
  const bits = new Uint8Array(Math.ceil(bitCount / 8));
  for (const id of ids) {
    for (const p of bloomPositions(id, BLOOM_SALT, bitCount, hashCount)) bits[Math.floor(p / 8)] |= 1 << p % 8;
  }
  return { version: BLOOM_VERSION, totalIds: ids.length, bitCount, hashCount, salt: BLOOM_SALT,
           bitsetBase64: bytesToBase64(bits) };
}

function bloomMightContainId(summary, id) {
  if (!summary || summary.version !== BLOOM_VERSION) return true;
  const bits = base64ToBytes(summary.bitsetBase64);
  return bloomPositions(id, summary.salt, summary.bitCount, summary.hashCount)
    .every((p) => ((bits[Math.floor(p / 8)] ?? 0) & (1 << p % 8)) !== 0);
}

// Ascending UTF-16 code unit order, the order JavaScript's < gives strings.
function compareCodeUnits(a, b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// Ids whose dependencies within the set are placed go next, the smallest waiting id first. A dependency listed
// twice is waited for twice. A cycle leaves ids unplaced; then no order exists and all come sorted.
function topologicalByDependencies(ids, entriesById) {
  const inSet = new Set(ids);
  const waitingFor = new Map();
  const dependents = new Map();
  for (const id of ids) {
    let count = 0;
    for (const dep of entriesById.get(id)?.dependencyIds ?? []) {
      if (!inSet.has(dep)) continue;
      count++;
      if (!dependents.has(dep)) dependents.set(dep, []);
      dependents.get(dep).push(id);
    }
    waitingFor.set(id, count);
  }
  const ready = ids.filter((id) => waitingFor.get(id) === 0).sort(compareCodeUnits);
  const order = [];
  while (ready.length) {
    const id = ready.shift();
    order.push(id);
    for (const next of dependents.get(id) ?? []) {
      const left = waitingFor.get(next) - 1;
      waitingFor.set(next, left);
      if (left !== 0) continue;
      let at = 0;
      while (at < ready.length && ready[at] < next) at++;
      ready.splice(at, 0, next);
    }
  }
  return order.length === ids.length ? order : [...ids].sort(compareCodeUnits);
}

// The changes a snapshot already holds: its heads (or its dependencies) and everything they depend on; a snapshot
// met on the way stands for its own start ids.
function snapshotCoverage(snapshot, changesById, snapshotsById) {
  const startIds = (s) => (s.snapshotHeadEntryIds?.length ? s.snapshotHeadEntryIds : s.dependencyIds ?? []);
  const covered = new Set();
  const seenSnapshots = new Set([snapshot.id]);
  const stack = [...startIds(snapshot)];
  while (stack.length) {
    const id = stack.pop();
    const change = changesById.get(id);
    if (change) {
      if (covered.has(id)) continue;
      covered.add(id);
      stack.push(...(change.dependencyIds ?? []));
      continue;
    }
    const other = snapshotsById.get(id);
    if (other && !seenSnapshots.has(id)) {
      seenSnapshots.add(id);
      stack.push(...startIds(other));
    }
  }
  return covered;
}

function computeDocumentMaterializationPlan(docId, entries, options = {}) {
  const changes = entries.filter((e) => CHANGE_ENTRY_TYPES.has(e.entryType));
  const snapshots = entries.filter((e) => e.entryType === SNAPSHOT_ENTRY_TYPE);
  const plan = (snapshotEntryId, entryIdsToApply, diagnostics) => {
    const out = { docId, snapshotEntryId, entryIdsToApply };
    if (options?.includeDiagnostics) out.diagnostics = diagnostics;
    return out;
  };

  if (changes.length === 0) {
    let newest = null;
    for (const s of snapshots) if (newest === null || s.createdAt > newest.createdAt) newest = s;
    return plan(newest ? newest.id : null, [],
                { headEntryIds: [], coveredLatestEntryCount: 0, uncoveredLatestEntryCount: 0 });
  }

  const changesById = new Map();
  for (const c of changes) if (!changesById.has(c.id)) changesById.set(c.id, c);
  const dependedOn = new Set();
  for (const c of changes) {
    for (const dep of c.dependencyIds ?? []) if (dep !== c.id && changesById.has(dep)) dependedOn.add(dep);
  }
  const heads = changes.filter((c) => !dependedOn.has(c.id)).map((c) => c.id);

  const reachable = new Set();
  const stack = [...heads];
  while (stack.length) {
    const id = stack.pop();
    if (reachable.has(id) || !changesById.has(id)) continue;
    reachable.add(id);
    stack.push(...(changesById.get(id).dependencyIds ?? []));
  }

  const snapshotsById = new Map();
  for (const s of snapshots) if (!snapshotsById.has(s.id)) snapshotsById.set(s.id, s);
  let chosen = null;
  for (const s of snapshots) {
    const covered = snapshotCoverage(s, changesById, snapshotsById);
    let count = 0;
    for (const id of reachable) if (covered.has(id)) count++;
    const better = chosen === null || count > chosen.count ||
      (count === chosen.count && s.createdAt > chosen.snapshot.createdAt);
    if (better) chosen = { snapshot: s, covered, count };
  }

  const uncovered = [...reachable].filter((id) => !chosen || !chosen.covered.has(id));
  const toApply = topologicalByDependencies(uncovered, changesById);
  return plan(chosen ? chosen.snapshot.id : null, toApply,
              { headEntryIds: heads, coveredLatestEntryCount: chosen ? chosen.count : 0,
                uncoveredLatestEntryCount: toApply.length });
}

function computeBatchMaterializationPlan(entries, docIds, options = {}) {
  const byDoc = new Map();
  for (const e of entries) {
    if (!byDoc.has(e.docId)) byDoc.set(e.docId, []);
    byDoc.get(e.docId).push(e);
  }
  return { plans: docIds.map((docId) => computeDocumentMaterializationPlan(docId, byDoc.get(docId) ?? [], options)) };
}
