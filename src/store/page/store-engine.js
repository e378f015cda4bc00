// The store engine: one append-only set of entries for one database id and one store kind ("docs" or
// "attachments"), kept through a storage backend (the store transport's, over store_call).
//
// Every entry gets its receipt order from the engine when it is stored or re-witnessed, so (receiptOrder, id) is
// the order peers scan in. The counters "epoch" (a random UUID v4) and "nextReceiptOrder" (decimal text) live as
// store metadata and are written again with every change; the epoch changes only when the store is created or
// cleared, which tells peers that receipt orders start again from 1. Receipt orders reserved by a transaction
// that then fails are never given out again.
//
// An entry's metadata is kept as JSON text without its payload, its three binary members (signature,
// metadataSignature, receivedDateSignature) written as base64 text and read back as bytes. Work that must be
// atomic runs in a backend transaction and touches the store only through that transaction's own handle. Every
// data operation first waits for the bootstrap; a failed bootstrap fails them all with its error.

const StoreKind = Object.freeze({ Docs: "docs", Attachments: "attachments" });
const ATTACHMENT_CHUNK_TYPE = "attachment_chunk";
const BINARY_METADATA_FIELDS = ["signature", "metadataSignature", "receivedDateSignature"];
const SCAN_PAGE_LIMIT = 500;
const SCAN_LOOKAHEAD = 32;

function randomUuidV4() {
  if (typeof crypto === "undefined" || typeof crypto.getRandomValues !== "function") {
    throw new Error("crypto.getRandomValues is not available");
  }
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

class MissingDependencyError extends Error {
  constructor(startId, missingId, referencedBy, depth, resolvedCount) {
    super(referencedBy === null
      ? `Missing dependency: start entry ${missingId} is not in the store`
      : `Missing dependency: entry ${missingId} (referenced by ${referencedBy}, ${depth} hop(s) from ${startId}, ` +
        `${resolvedCount} entries resolved before it) is not in the store`);
    this.name = "MissingDependencyError";
    Object.assign(this, { startId, missingId, referencedBy, depth, resolvedCount });
  }
}

// Bytes, base64 text, or a byte array that went through JSON (an object "0", "1", ...; a missing index is 0).
function binaryMetadataField(value) {
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (typeof value === "string") {
    try {
      return base64ToBytes(value);
    } catch {
      throw new Error("Expected a binary metadata field");
    }
  }
  if (value !== null && typeof value === "object") {
    const keys = Object.keys(value);
    if (keys.every((k) => /^(0|[1-9][0-9]*)$/.test(k))) {
      const bytes = new Uint8Array(keys.reduce((n, k) => Math.max(n, Number(k) + 1), 0));
      for (const k of keys) bytes[Number(k)] = value[k];
      return bytes;
    }
  }
  throw new Error("Expected a binary metadata field");
}

// The stored text of an entry's metadata; an absent (or null) binary member is left out.
function encodeMetadata(entry) {
  const meta = {};
  for (const key of Object.keys(entry)) {
    const value = entry[key];
    if (key === "encryptedData") continue;
    if (!BINARY_METADATA_FIELDS.includes(key)) meta[key] = value;
    else if (value !== undefined && value !== null) meta[key] = bytesToBase64(binaryMetadataField(value));
  }
  return JSON.stringify(meta);
}

function decodeMetadata(text) {
  const meta = JSON.parse(text);
  for (const field of BINARY_METADATA_FIELDS) {
    if (meta[field] !== undefined && meta[field] !== null) meta[field] = binaryMetadataField(meta[field]);
  }
  return meta;
}

// Rest properties, not delete: an object that loses a member becomes slow to read for every later walk over it.
function withoutPayload(entry) {
  const { encryptedData, ...meta } = entry;
  return meta;
}

// Scan order: receipt order (absent counts as 0), then id by UTF-16 code units.
function compareByReceiptOrderAndId(a, b) {
  const ra = a.receiptOrder ?? 0;
  const rb = b.receiptOrder ?? 0;
  if (ra !== rb) return ra < rb ? -1 : 1;
  return compareCodeUnits(a.id, b.id);
}

function isAfterScanCursor(meta, cursor) {
  if (!cursor) return true;
  const r = meta.receiptOrder ?? 0;
  const c = cursor.receiptOrder ?? 0;
  return r > c || (r === c && meta.id > cursor.id);
}

function metadataMatchesScanFilters(meta, filters) {
  if (!filters) return true;
  if (filters.docId != null && meta.docId !== filters.docId) return false;
  if (Array.isArray(filters.entryTypes) && filters.entryTypes.length && !filters.entryTypes.includes(meta.entryType)) {
    return false;
  }
  if (filters.creationDateFrom != null && !(meta.createdAt >= filters.creationDateFrom)) return false;
  if (filters.creationDateUntil != null && !(meta.createdAt < filters.creationDateUntil)) return false;
  return true;
}

// The document-scoped scan works on the document's metadata in memory.
function scanDocScopedEntries(metas, cursor, limit, filters) {
  const entries = [];
  let hasMore = false;
  for (const meta of [...metas].sort(compareByReceiptOrderAndId)) {
    if (!isAfterScanCursor(meta, cursor) || !metadataMatchesScanFilters(meta, filters)) continue;
    if (entries.length >= limit) {
      hasMore = true;
      break;
    }
    entries.push(meta);
  }
  return { entries, nextCursor: scanCursorAfter(entries, cursor), hasMore };
}

function scanCursorAfter(entries, cursor) {
  const last = entries[entries.length - 1];
  return last ? { receiptOrder: last.receiptOrder, id: last.id } : cursor;
}

class SqliteContentAddressedStore {
  constructor(dbId, storeKind, backend, options = {}) {
    this.dbId = dbId;
    this.storeKind = storeKind;
    this.backend = backend;
    this.nextReceiptOrder = 1;
    this.storeEpoch = randomUuidV4();
    this.indexingEnabled = options?.indexingEnabled !== false;
    this.bootstrap = this.runBootstrap(options ?? {});
    // Callers see the failure through ready(); this keeps it from counting as unhandled until then.
    this.bootstrap.catch(() => {});
  }

  async runBootstrap(options) {
    await this.backend.init();
    if (options.clearLocalDataOnStartup) await this.backend.clearAll();
    const epoch = await this.backend.getMeta("epoch");
    const next = await this.backend.getMeta("nextReceiptOrder");
    if (epoch !== null && epoch !== undefined) this.storeEpoch = epoch;
    else await this.backend.setMeta("epoch", this.storeEpoch);
    this.nextReceiptOrder = next !== null && next !== undefined ? Number(next) : 1;
  }

  ready() {
    return this.bootstrap;
  }

  async persistCounters(store) {
    await store.setMeta("epoch", this.storeEpoch);
    await store.setMeta("nextReceiptOrder", String(this.nextReceiptOrder));
  }

  getId() {
    return this.dbId;
  }

  getStoreKind() {
    return this.storeKind;
  }

  getCacheIdentity() {
    return `sqlite:${this.dbId}:${this.storeKind}`;
  }

  async putEntries(entries) {
    await this.ready();
    if (!entries.length) return;
    await this.backend.transaction(async (tx) => {
      const stored = new Set(await tx.hasEntries(entries.map((e) => e.id)));
      const kept = [];
      for (const entry of entries) {
        if (stored.has(entry.id)) continue;
        stored.add(entry.id);
        kept.push(entry);
      }
      if (!kept.length) return;
      let receiptOrder = this.nextReceiptOrder;
      this.nextReceiptOrder += kept.length;
      await this.persistCounters(tx);
      for (const entry of kept) {
        const meta = withoutPayload(entry);
        meta.receiptOrder = receiptOrder++;
        await tx.insertEntry(encodeMetadata(meta), entry.encryptedData, entry.contentHash, entry.docId,
                             entry.entryType, entry.createdAt, meta.receiptOrder, entry.id);
      }
    });
  }

  // A receipt names its entry by `entryId`. A re-witnessed entry gets a new receipt order, so it scans last.
  async applyWitnessReceipts(receipts) {
    await this.ready();
    await this.backend.transaction(async (tx) => {
      for (const receipt of receipts) {
        if (receipt.receivedAt === undefined || receipt.receivedAt === null) continue;
        const text = await tx.getMetadataJson(receipt.entryId);
        if (text === null || text === undefined) continue;
        const meta = decodeMetadata(text);
        const same = meta.receivedAt === receipt.receivedAt && meta.receivedByPublicKey === receipt.receivedByPublicKey;
        if (same) continue;
        meta.receivedAt = receipt.receivedAt;
        meta.receivedByPublicKey = receipt.receivedByPublicKey;
        meta.receivedDateSignature = receipt.receivedDateSignature;
        meta.receiptScheme = receipt.receiptScheme;
        meta.receiptOrder = this.nextReceiptOrder++;
        await tx.updateEntryMeta(meta.id, encodeMetadata(meta), meta.receiptOrder);
      }
      await this.persistCounters(tx);
    });
  }

  async getEntries(ids) {
    await this.ready();
    const rows = new Map();
    for (const row of await this.backend.getEntryRows(ids)) rows.set(row.id, row);
    const out = [];
    for (const id of ids) {
      const row = rows.get(id);
      if (row) out.push({ ...decodeMetadata(row.metaJson), encryptedData: row.data });
    }
    return out;
  }

  async getEntryMetadata(id) {
    await this.ready();
    const text = await this.backend.getMetadataJson(id);
    return text === null || text === undefined ? null : decodeMetadata(text);
  }

  async hasEntries(ids) {
    await this.ready();
    const found = new Set(await this.backend.hasEntries(ids));
    return ids.filter((id) => found.has(id));
  }

  async getAllIds() {
    await this.ready();
    return this.backend.getAllIds();
  }

  async allMetadata() {
    return (await this.backend.getAllMetadataJson()).map(decodeMetadata);
  }

  async metadataForDoc(docId) {
    return (await this.backend.getMetadataJsonByDoc(docId)).map(decodeMetadata);
  }

  async findNewEntries(knownIds) {
    await this.ready();
    const known = new Set(knownIds);
    return (await this.allMetadata()).filter((m) => !known.has(m.id));
  }

  async findNewEntriesForDoc(knownIds, docId) {
    await this.ready();
    const known = new Set(knownIds);
    return (await this.metadataForDoc(docId)).filter((m) => !known.has(m.id));
  }

  async findEntries(entryType, createdFrom, createdUntil) {
    await this.ready();
    return (await this.allMetadata()).filter((m) => m.entryType === entryType &&
      (createdFrom === null || createdFrom === undefined || m.createdAt >= createdFrom) &&
      (createdUntil === null || createdUntil === undefined || m.createdAt < createdUntil));
  }

  async scanEntriesSince(cursor = null, limit = Number.MAX_SAFE_INTEGER, filters = {}) {
    await this.ready();
    cursor = cursor ?? null;
    limit = limit ?? Number.MAX_SAFE_INTEGER;
    filters = filters ?? {};
    if (filters.docId !== null && filters.docId !== undefined) {
      return scanDocScopedEntries(await this.metadataForDoc(filters.docId), cursor, limit, filters);
    }
    if (limit <= 0) return { entries: [], nextCursor: cursor, hasMore: false };

    const pageSize = Math.min(SCAN_PAGE_LIMIT, Math.max(1, limit));
    const scan = async (from, size) => (await this.backend.scanMetadataJson(
      from ? from.receiptOrder ?? 0 : null, from ? from.id : null, size)).map(decodeMetadata);
    const entries = [];
    let position = cursor;
    while (entries.length < limit) {
      const page = await scan(position, pageSize);
      if (!page.length) break;
      for (const meta of page) {
        if (!metadataMatchesScanFilters(meta, filters)) continue;
        entries.push(meta);
        if (entries.length >= limit) break;
      }
      const last = page[page.length - 1];
      position = { receiptOrder: last.receiptOrder, id: last.id };
      if (page.length < pageSize) break;
    }
    const nextCursor = scanCursorAfter(entries, cursor);
    const hasMore = entries.length > 0 &&
      (await scan(nextCursor, SCAN_LOOKAHEAD)).some((m) => metadataMatchesScanFilters(m, filters));
    return { entries, nextCursor, hasMore };
  }

  async getIdBloomSummary() {
    return createIdBloomSummary(await this.getAllIds());
  }

  async getStoreHead() {
    await this.ready();
    return { epoch: this.storeEpoch, maxReceiptOrder: this.nextReceiptOrder - 1 };
  }

  async planDocumentMaterialization(docId, options) {
    await this.ready();
    return computeDocumentMaterializationPlan(docId, await this.metadataForDoc(docId), options);
  }

  async planDocumentMaterializationBatch(docIds, options) {
    await this.ready();
    return computeBatchMaterializationPlan(await this.allMetadata(), docIds, options);
  }

  // Breadth first from the start; the answer lists dependencies before the entries that need them.
  async resolveDependencies(startId, options = {}) {
    await this.ready();
    const { stopAtEntryType = null, maxDepth = null, includeStart = true } = options ?? {};
    const queue = [{ id: startId, depth: 0, from: null }];
    const seen = new Set();
    const collected = [];
    for (let i = 0; i < queue.length; i++) {
      const { id, depth, from } = queue[i];
      if (seen.has(id)) continue;
      seen.add(id);
      if (maxDepth !== null && depth > maxDepth) continue;
      const text = await this.backend.getMetadataJson(id);
      if (text === null || text === undefined) {
        throw new MissingDependencyError(startId, id, from, depth, collected.length);
      }
      const meta = decodeMetadata(text);
      if (stopAtEntryType !== null && meta.entryType === stopAtEntryType && i > 0) {
        collected.push(id);
        continue;
      }
      if (i > 0 || includeStart) collected.push(id);
      for (const dep of meta.dependencyIds ?? []) {
        if (!seen.has(dep)) queue.push({ id: dep, depth: depth + 1, from: id });
      }
    }
    return collected.reverse();
  }

  // An attachment is a chain of chunks, each depending on the one before it; the walk starts at the last chunk.
  async planAttachmentReadByWalkingMetadata(lastChunkId, attachmentSize, range = {}) {
    await this.ready();
    const startByte = range?.startByte ?? 0;
    const endByteExclusive = range?.endByteExclusive ?? attachmentSize;
    if (startByte < 0 || endByteExclusive < startByte) {
      throw new Error(`Invalid byte range: [${startByte}, ${endByteExclusive})`);
    }
    if (endByteExclusive > attachmentSize) {
      throw new Error(`End byte ${endByteExclusive} exceeds attachment size ${attachmentSize}`);
    }
    const plan = (chunkPlans, offsetInFirstChunk) =>
      ({ attachmentSize, startByte, endByteExclusive, chunkPlans, offsetInFirstChunk });
    if (endByteExclusive === startByte || attachmentSize === 0) return plan([], 0);

    const chunkPlans = [];
    let chunkId = lastChunkId;
    let end = attachmentSize;
    while (chunkId !== undefined && chunkId !== null && end > startByte) {
      const text = await this.backend.getMetadataJson(chunkId);
      if (text === null || text === undefined) {
        throw new Error(`Attachment chunk ${chunkId} not found in store. The document metadata exists, but the ` +
                        "attachment payload may not be synced locally yet.");
      }
      const meta = decodeMetadata(text);
      if (meta.entryType !== ATTACHMENT_CHUNK_TYPE) throw new Error(`Entry ${chunkId} is not an attachment chunk`);
      const deps = meta.dependencyIds ?? [];
      if (deps.length > 1) throw new Error(`Attachment chunk ${chunkId} has unexpected dependency fanout`);
      if (!(meta.originalSize > 0)) {
        throw new Error(`Attachment chunk ${chunkId} has invalid originalSize ${meta.originalSize}`);
      }
      const start = end - meta.originalSize;
      if (start < 0) throw new Error(`Attachment chunk ${chunkId} exceeds declared attachment size ${attachmentSize}`);
      if (end > startByte && start < endByteExclusive) {
        chunkPlans.push({ id: chunkId, startByte: start, endByteExclusive: end, originalSize: meta.originalSize });
      }
      chunkId = deps[0];
      end = start;
    }
    if (end > startByte) {
      throw new Error(`Attachment chunk chain ended before covering declared attachment size ${attachmentSize}`);
    }
    if (!chunkPlans.length) {
      throw new Error(`Attachment chunk plan for range [${startByte}, ${endByteExclusive}) produced no chunks`);
    }
    chunkPlans.reverse();
    return plan(chunkPlans, startByte - chunkPlans[0].startByte);
  }

  async purgeDocHistory(docId) {
    await this.ready();
    await this.backend.transaction(async (tx) => {
      const ids = (await tx.getMetadataJsonByDoc(docId)).map((text) => JSON.parse(text).id);
      await tx.deleteEntries(ids);
    });
  }

  // A chunk names its attachment by `attachmentId`; only one without that member is known by its id's prefix.
  async deleteEntriesForAttachment(docId, attachmentId) {
    await this.ready();
    const prefix = `${docId}_a_${attachmentId}_`;
    const ids = (await this.metadataForDoc(docId))
      .filter((m) => m.entryType === ATTACHMENT_CHUNK_TYPE &&
        (m.attachmentId !== undefined ? m.attachmentId === attachmentId : m.id.startsWith(prefix)))
      .map((m) => m.id);
    if (!ids.length) return 0;
    return this.backend.transaction((tx) => tx.deleteEntries(ids));
  }

  async deleteEntriesById(ids) {
    await this.ready();
    return this.backend.transaction((tx) => tx.deleteEntries(ids));
  }

  async clearAllLocalData() {
    await this.ready();
    await this.backend.clearAll();
    this.nextReceiptOrder = 1;
    this.storeEpoch = randomUuidV4();
    await this.persistCounters(this.backend);
  }

  async awaitIndexReady() {
    return this.getIndexBuildStatus();
  }

  getIndexBuildStatus() {
    return { phase: "ready", indexingEnabled: this.indexingEnabled, progress01: 1 };
  }

  async getStats() {
    await this.ready();
    const [entryCount, contentCount, docCount] = await Promise.all([
      this.backend.countEntries(), this.backend.countContent(), this.backend.countDocs()]);
    return { entryCount, contentCount, docCount };
  }
}

// Two engines for each database id, over their own backends: makeBackend(dbId, kind).
class SqliteContentAddressedStoreFactory {
  constructor(makeBackend) {
    this.makeBackend = makeBackend;
  }

  createStore(dbId, options) {
    return {
      docStore: new SqliteContentAddressedStore(dbId, StoreKind.Docs, this.makeBackend(dbId, StoreKind.Docs), options),
      attachmentStore: new SqliteContentAddressedStore(dbId, StoreKind.Attachments,
                                                       this.makeBackend(dbId, StoreKind.Attachments), options),
    };
  }
}
