// The store transport: DremmoNativeShell.storeTransport and the backend that the store engines keep their data
// through, one per store key (scope, dbId, kind), each turning its calls into store_call frames.
//
// Natively a store has one transaction state: while a "begin" is open, every call on that store runs inside it.
// So a backend runs its transactions one after the other on one chain, and every write made outside a
// transaction (and every deleteEntries and clearAll made outside one) waits on that chain too: it is never
// swept into another caller's transaction, committed or rolled back with it after its own caller was told it was
// stored. A transaction body gets a handle of its own; its writes wait in the handle's buffer and travel in one
// frame (their bytes end to end in the body, each write naming its range by offset and length) at the next read
// or at the commit. Reads run at once, after flushing the running transaction's buffer, so the native side sees
// that transaction's writes before the read, in order. Empty id lists are answered without a request.
//
// Blobs handed over by sendBytes, or offered by the server for receiveBytes, are dropped when nobody takes them
// within a minute, so a caller that never comes back for its bytes cannot make them pile up.
//
// One transport per page load, created by the main sequence; its "reset" goes out at once (it rolls back what an
// earlier page load left open), and every open of this page load waits for it and fails with its error.

const BLOB_LIFETIME_MS = 60000;

function emptyWriteBuffer() {
  return { writes: [], parts: [], size: 0 };
}

function addWrite(buffer, write, bytes) {
  if (bytes) {
    write.offset = buffer.size;
    write.length = bytes.byteLength;
    buffer.parts.push(bytes);
    buffer.size += bytes.byteLength;
  }
  buffer.writes.push(write);
}

class StoreBackend {
  constructor(target, reset) {
    this.target = target;
    this.reset = reset;
    this.opening = null;
    this.chain = Promise.resolve();
    this.queued = 0;
    this.running = null;  // the transaction whose body runs: {buffer, flushed}
    Object.assign(this, storeCalls(this, null));
  }

  // The store handle; a failed open is forgotten, so the next call opens again.
  handle() {
    if (!this.opening) {
      const opening = this.reset
        .then(() => callFrame("store_call", { op: "open", ...this.target }))
        .then((reply) => reply.header);
      opening.catch(() => {
        if (this.opening === opening) this.opening = null;
      });
      this.opening = opening;
    }
    return this.opening;
  }

  async init() {
    await this.handle();
  }

  // Runs step after everything queued before it; at once when nothing is.
  enqueue(step) {
    const run = this.queued === 0 ? step() : this.chain.then(step);
    this.queued++;
    const settled = () => {
      this.queued--;
    };
    this.chain = run.then(settled, settled);
    return run;
  }

  transaction(body) {
    return this.enqueue(() => this.runTransaction(body));
  }

  async runTransaction(body) {
    const store = await this.handle();
    await callFrame("store_call", { op: "begin", store });
    const tx = { buffer: emptyWriteBuffer(), flushed: Promise.resolve() };
    this.running = tx;
    try {
      const result = await body(storeCalls(this, tx));
      // A read that began while this waited may have flushed more: the commit goes after all of them.
      for (let flushed = null; flushed !== tx.flushed;) await (flushed = tx.flushed);
      const { writes, parts } = tx.buffer;
      tx.buffer = null;
      this.running = null;
      await callFrame("store_call", { op: "commit", store, writes }, parts);
      return result;
    } catch (error) {
      tx.buffer = null;
      this.running = null;
      await callFrame("store_call", { op: "rollback", store }).catch(() => {});
      throw error;
    }
  }

  // Sends the running transaction's buffered writes, after any flush before them. The transaction's own calls
  // see a failed flush (and so does its commit); another caller's read goes on without it.
  flush(tx) {
    const running = this.running;
    if (!running) return Promise.resolve();
    if (running.buffer.writes.length) {
      const { writes, parts } = running.buffer;
      running.buffer = emptyWriteBuffer();
      running.flushed = running.flushed.then(async () => {
        const store = await this.handle();
        await callFrame("store_call", { op: "write", store, writes }, parts);
      });
    }
    return running === tx ? running.flushed : running.flushed.catch(() => {});
  }

  async read(header, tx) {
    const store = await this.handle();
    await this.flush(tx);
    return callFrame("store_call", { ...header, store });
  }

  // Outside a transaction: one write of its own, on the chain.
  writeAlone(write, bytes) {
    return this.enqueue(async () => {
      const store = await this.handle();
      if (bytes) Object.assign(write, { offset: 0, length: bytes.byteLength });
      await callFrame("store_call", { op: "write", store, writes: [write] }, bytes ? [bytes] : []);
    });
  }
}

// The storage calls of a backend: inside the transaction tx when one is given (its writes buffered), else
// outside any (writes, deletions and clearing queued on the backend's chain).
function storeCalls(backend, tx) {
  const inside = () => tx !== null && backend.running === tx && tx.buffer !== null;
  const header = (header) => backend.read(header, tx).then((reply) => reply.header);
  const write = (w, bytes) => {
    if (!inside()) return backend.writeAlone(w, bytes);
    addWrite(tx.buffer, w, bytes);
    return Promise.resolve();
  };
  // Inside the transaction it runs in it, at once; outside it must not land in someone else's.
  const change = (h) => (inside() ? header(h) : backend.enqueue(() => header(h)));
  const nothing = () => undefined;
  return {
    hasEntries: (ids) => (ids.length ? header({ op: "hasEntries", ids }) : Promise.resolve([])),
    getEntryRows: async (ids) => {
      if (!ids.length) return [];
      const reply = await backend.read({ op: "getEntryRows", ids }, tx);
      let at = 0;
      return reply.header.map((row) => {
        const data = reply.bytes.slice(at, at + row.length);
        at += row.length;
        return { id: row.id, metaJson: row.metaJson, data };
      });
    },
    getMeta: (key) => header({ op: "getMeta", key }),
    setMeta: (key, value) => write({ op: "setMeta", key, value }),
    hasEntry: (id) => header({ op: "hasEntry", id }),
    insertEntry: async (metaJson, bytes, contentHash, docId, entryType, createdAt, receiptOrder, id) => {
      const w = { op: "insertEntry", id, metaJson, contentHash, docId, entryType, createdAt, receiptOrder };
      if (inside()) {
        addWrite(tx.buffer, w, bytes);
        return true;
      }
      // Asked and written as one step of the chain, so no transaction can come between the two.
      return backend.enqueue(async () => {
        if (await header({ op: "hasEntry", id })) return false;
        const store = await backend.handle();
        Object.assign(w, { offset: 0, length: bytes.byteLength });
        await callFrame("store_call", { op: "write", store, writes: [w] }, [bytes]);
        return true;
      });
    },
    updateEntryMeta: (id, metaJson, receiptOrder) => write({ op: "updateEntryMeta", id, metaJson, receiptOrder }),
    getEntryRow: async (id) => {
      const reply = await backend.read({ op: "getEntryRow", id }, tx);
      return reply.header === null ? null : { metaJson: reply.header.metaJson, data: reply.bytes.slice() };
    },
    getMetadataJson: (id) => header({ op: "getMetadataJson", id }),
    getAllMetadataJson: () => header({ op: "getAllMetadataJson" }),
    getMetadataJsonByDoc: (docId) => header({ op: "getMetadataJsonByDoc", docId }),
    getAllIds: () => header({ op: "getAllIds" }),
    scanMetadataJson: (cursorReceiptOrder, cursorId, limit) =>
      header({ op: "scanMetadataJson", cursorReceiptOrder, cursorId, limit }),
    deleteEntries: (ids) => (ids.length ? change({ op: "deleteEntries", ids }) : Promise.resolve(0)),
    getContent: async (hash) => {
      const reply = await backend.read({ op: "getContent", hash }, tx);
      return reply.header === null ? null : { data: reply.bytes.slice(), refCount: reply.header.refCount };
    },
    putContent: (hash, bytes, refCount) => write({ op: "putContent", hash, refCount }, bytes),
    updateContentRef: (hash, refCount) => write({ op: "updateContentRef", hash, refCount }),
    deleteContent: (hash) => write({ op: "deleteContent", hash }),
    countEntries: () => header({ op: "countEntries" }),
    countContent: () => header({ op: "countContent" }),
    countDocs: () => header({ op: "countDocs" }),
    clearAll: () => change({ op: "clearAll" }).then(nothing),
  };
}

// A map of blob id to bytes whose entries go when taken, or a minute after they came.
function blobShelf() {
  const blobs = new Map();
  return {
    keep(blobId, bytes) {
      clearTimeout(blobs.get(blobId)?.timer);
      const slot = { bytes, timer: null };
      slot.timer = setTimeout(() => {
        if (blobs.get(blobId) === slot) blobs.delete(blobId);
      }, BLOB_LIFETIME_MS);
      blobs.set(blobId, slot);
    },
    take(blobId) {
      const slot = blobs.get(blobId);
      if (!slot) return null;
      clearTimeout(slot.timer);
      blobs.delete(blobId);
      return slot.bytes;
    },
  };
}

// Returns {storeTransport, storeAdmin} for the published object and defines __tolvoDesktopStoreRequests.
function installStoreTransport() {
  const reset = callFrame("store_call", { op: "reset" });
  reset.catch(() => {});
  const backends = new Map();
  const sent = blobShelf();
  const offered = blobShelf();
  const inFlight = new Map();
  let requests = 1;

  const backendFor = (scope, dbId, kind) => {
    const key = JSON.stringify([scope, dbId, kind]);
    let backend = backends.get(key);
    if (!backend) backends.set(key, backend = new StoreBackend({ scope, dbId, kind }, reset));
    return backend;
  };
  const newServer = () => new StoreRpcServer({
    createFactory: (scope) => new SqliteContentAddressedStoreFactory((dbId, kind) => backendFor(scope, dbId, kind)),
    bytes: { take: (blobId) => sent.take(blobId), offer: (blobId, bytes) => offered.keep(blobId, bytes) },
  });
  let server = newServer();

  // After a deletion every engine starts again, so each bootstraps on next use; a running call finishes on the
  // backend it holds.
  const forget = (scope, dbId) => {
    for (const [key, backend] of backends) {
      const t = backend.target;
      // As the native side reads it: a dbId that is not a non-empty string means the whole scope.
      const oneDb = typeof dbId === "string" && dbId !== "";
      if (scope === undefined || (t.scope === scope && (!oneDb || t.dbId === dbId))) backends.delete(key);
    }
    server = newServer();
  };

  window.__tolvoDesktopStoreRequests = () => {
    const now = Date.now();
    return [...inFlight.values()].map((r) => ({ ...r, ms: now - r.since }));
  };

  const storeTransport = {
    call(request) {
      const number = requests++;
      inFlight.set(number, { method: request?.method, dbId: request?.target?.dbId, kind: request?.target?.kind,
                             since: Date.now() });
      return server.handle(request).finally(() => inFlight.delete(number));
    },
    sendBytes: async (blobId, bytes) => sent.keep(blobId, bytes),
    receiveBytes: async (blobId) => {
      const bytes = offered.take(blobId);
      if (!bytes) throw new Error(`Store RPC: no bytes offered under ${blobId}`);
      return bytes;
    },
  };
  return { storeTransport, storeAdmin: storeAdminMember(forget) };
}
