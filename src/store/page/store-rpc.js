// The store RPC server: answers the web application's store requests {target, method, args, blobId} on the
// engines it keeps, one pair (docs, attachments) per scope and database id.
//
// Only the methods listed here are answered, whatever else an engine has; the target is checked before the
// method, and nothing is stored before every check has passed. Arguments and results cross as plain JSON-shaped
// values with bytes written {"$bytes": base64}; entry payloads do not: "putEntries" takes them, concatenated, from
// the bytes handed over under its blobId, and "getEntries" offers them under a fresh one.

const STORE_RPC_METHODS = Object.freeze([
  "getEntryMetadata", "hasEntries", "findNewEntries", "findNewEntriesForDoc", "findEntries", "getAllIds",
  "planDocumentMaterialization", "planDocumentMaterializationBatch", "resolveDependencies", "purgeDocHistory",
  "applyWitnessReceipts", "planAttachmentReadByWalkingMetadata", "scanEntriesSince", "getIdBloomSummary",
  "getStoreHead", "deleteEntriesForAttachment", "deleteEntriesById", "clearAllLocalData", "awaitIndexReady",
  "getCompactionStatus",
]);

// Objects of any realm's Object prototype (or none); class instances, errors and dates are not plain.
function isPlainObject(value) {
  if (value === null || typeof value !== "object") return false;
  const proto = Object.getPrototypeOf(value);
  return proto === null || Object.getPrototypeOf(proto) === null;
}

function asBytes(view) {
  return view instanceof Uint8Array ? view : new Uint8Array(view.buffer, view.byteOffset, view.byteLength);
}

// Both walk every member of every answer, so plain values leave first. `leaveOut` names a member of the
// outermost object that is not encoded (an entry's payload, which travels apart).
function encodeRpcValue(value, leaveOut) {
  if (value === null || typeof value !== "object") return value;
  if (ArrayBuffer.isView(value)) return { $bytes: bytesToBase64(asBytes(value)) };
  if (Array.isArray(value)) return value.map((item) => encodeRpcValue(item));
  if (!isPlainObject(value)) return value;
  const out = {};
  for (const key of Object.keys(value)) {
    const member = value[key];
    if (member !== undefined && key !== leaveOut) out[key] = encodeRpcValue(member);
  }
  return out;
}

function decodeRpcValue(value) {
  if (value === null || typeof value !== "object") return value;
  if (Array.isArray(value)) return value.map(decodeRpcValue);
  if (!isPlainObject(value)) return value;
  const keys = Object.keys(value);
  if (keys.length === 1 && keys[0] === "$bytes" && typeof value.$bytes === "string") return base64ToBytes(value.$bytes);
  const out = {};
  for (const key of keys) out[key] = decodeRpcValue(value[key]);
  return out;
}

function concatBytes(parts) {
  let size = 0;
  for (const part of parts) size += part.byteLength;
  const out = new Uint8Array(size);
  let at = 0;
  for (const part of parts) {
    out.set(asBytes(part), at);
    at += part.byteLength;
  }
  return out;
}

// Views of consecutive parts, no copies.
function splitBytes(bytes, lengths) {
  const declared = lengths.reduce((sum, n) => sum + n, 0);
  if (declared !== bytes.byteLength) {
    throw new Error(`Store RPC: payload has ${bytes.byteLength} bytes, entries declare ${declared}`);
  }
  const whole = asBytes(bytes);
  const parts = [];
  let at = 0;
  for (const n of lengths) {
    parts.push(whole.subarray(at, at + n));
    at += n;
  }
  return parts;
}

// 1 to 500 UTF-16 code units, none of them a control character U+0000..U+001F.
function isValidStoreName(value) {
  return typeof value === "string" && /^[^\u0000-\u001f]{1,500}$/.test(value);
}

class StoreRpcServer {
  // createFactory(scope) -> a store factory; bytes: {take(blobId) -> bytes or null, offer(blobId, bytes)}.
  constructor({ createFactory, bytes }) {
    this.createFactory = createFactory;
    this.bytes = bytes;
    this.factories = new Map();
    this.pairs = new Map();
  }

  selectStore(target) {
    if (!isValidStoreName(target?.scope) || !isValidStoreName(target?.dbId)) {
      throw new Error("Store RPC: invalid scope or database id");
    }
    if (target.kind !== StoreKind.Docs && target.kind !== StoreKind.Attachments) {
      throw new Error("Store RPC: invalid store kind");
    }
    const key = target.scope + "\u0000" + target.dbId;
    let pair = this.pairs.get(key);
    if (!pair) {
      let factory = this.factories.get(target.scope);
      if (!factory) this.factories.set(target.scope, factory = this.createFactory(target.scope));
      pair = factory.createStore(target.dbId, target.options);
      this.pairs.set(key, pair);
    }
    return target.kind === StoreKind.Docs ? pair.docStore : pair.attachmentStore;
  }

  async handle(request) {
    const store = this.selectStore(request?.target);
    const method = request.method;
    const args = Array.isArray(request.args) ? decodeRpcValue(request.args) : [];
    if (method === "putEntries") {
      if (typeof request.blobId !== "string") throw new Error("Store RPC: putEntries without payload");
      const items = args[0];
      const payload = this.bytes.take(request.blobId);
      if (!payload) throw new Error("Store RPC: payload not found");
      const payloads = splitBytes(payload, items.map((item) => item.length));
      const entries = items.map((item, i) => ({ ...item.meta, encryptedData: payloads[i] }));
      return encodeRpcValue(await store.putEntries(entries));
    }
    if (method === "getEntries") {
      const entries = await store.getEntries(args[0]);
      if (!entries.length) return { blobId: null, entries: [] };
      const blobId = randomUuidV4();
      this.bytes.offer(blobId, concatBytes(entries.map((e) => e.encryptedData)));
      const described = entries.map((e) => ({ meta: encodeRpcValue(e, "encryptedData"),
                                              length: e.encryptedData.byteLength }));
      return { blobId, entries: described };
    }
    if (!STORE_RPC_METHODS.includes(method)) throw new Error(`Store RPC: unknown method ${method}`);
    if (typeof store[method] !== "function") throw new Error(`Store RPC: ${method} is not supported by this store`);
    return encodeRpcValue(await store[method](...args));
  }
}
