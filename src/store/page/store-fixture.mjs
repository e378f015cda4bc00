// The page store scripts in a bare context, over a stand-in for store_call that keeps its stores in memory and
// behaves as the native stores do where the page can tell: ids from a counter never reused, one transaction state
// per store that every call joins while a "begin" is open, a "begin" over an open one rolling it back, "reset"
// rolling back every open one, "commit" refusing without "begin", a batch outside a transaction all or nothing,
// content counted by its holders. It records every frame it is sent; `gate` can hold a request back and `fail`
// can refuse one with a text, as the shell refuses with a plain string.
import { readFileSync } from "node:fs";
import { webcrypto } from "node:crypto";
import vm from "node:vm";

const src = new URL("../../", import.meta.url);
const scripts = ["app/page/ipc-core.js", "store/page/store-plans.js", "store/page/store-engine.js",
                "store/page/store-rpc.js", "store/page/store-transport.js", "store/page/store-admin.js"]
  .map((f) => readFileSync(new URL(f, src), "utf8"));

function emptyStore() {
  return { meta: new Map(), entries: new Map(), content: new Map() };
}

export class FakeStores {
  constructor() {
    this.frames = [];
    this.registry = new Map();  // "scope\0dbId\0kind" -> id
    this.stores = new Map();    // id -> {key, data, saved (the state at "begin"), ...}
    this.nextId = 1;
    this.gate = () => undefined;
    this.fail = () => undefined;
  }

  // The per-store ops that were sent, in order, with "store" left out: ["begin", "write", "commit"].
  ops(from = 0) {
    return this.frames.slice(from).map((f) => f.header.op);
  }

  async invoke(command, body, context) {
    if (command !== "store_call") throw "unknown command " + command;
    const { header, bytes } = context.decodeFrame(new Uint8Array(body));
    const frame = { header, body: bytes.slice() };
    this.frames.push(frame);
    await this.gate(header);
    const refusal = this.fail(header);
    if (refusal) throw refusal;
    const [reply, replyBody] = this.run(header, frame.body);
    return context.encodeFrame(reply, replyBody ? [replyBody] : []).buffer;
  }

  run(h, body) {
    switch (h.op) {
      case "reset":
        for (const s of this.stores.values()) if (s.saved) this.rollback(s);
        return [null];
      case "open": {
        const key = [h.scope, h.dbId, h.kind].join("\0");
        if (!this.registry.has(key)) {
          const id = this.nextId++;
          this.registry.set(key, id);
          this.stores.set(id, { key, data: emptyStore(), saved: null });
        }
        return [this.registry.get(key)];
      }
      case "deleteStores":
      case "deleteAll": {
        let n = 0;
        for (const [key, id] of this.registry) {
          const [scope, dbId] = key.split("\0");
          const all = h.op === "deleteAll";
          if (all || (scope === h.scope && (typeof h.dbId !== "string" || !h.dbId || dbId === h.dbId))) {
            this.registry.delete(key);
            this.stores.delete(id);
            n++;
          }
        }
        return [n];
      }
      case "list":
        return [[...this.registry.keys()].map((k) => {
          const [scope, dbId, kind] = k.split("\0");
          return { scope, dbId, kind };
        })];
    }
    if (typeof h.store !== "number") throw "store call: missing store";
    const s = this.stores.get(h.store);
    if (!s) throw `store ${h.store} is not registered`;
    return this.perStore(s, h, body);
  }

  rollback(s) {
    s.data = s.saved;
    s.saved = null;
  }

  perStore(s, h, body) {
    const d = s.data;
    const rows = (ids) => ids.filter((id) => d.entries.has(id));
    switch (h.op) {
      case "begin":
        if (s.saved) this.rollback(s);
        s.saved = structuredClone(s.data);
        return [null];
      case "write":
        if (s.saved) {
          this.apply(d, h.writes ?? [], body);
        } else {
          const copy = structuredClone(d);
          this.apply(copy, h.writes ?? [], body);
          s.data = copy;
        }
        return [null];
      case "commit":
        if (!s.saved) throw "store call: commit without begin";
        try {
          this.apply(d, h.writes ?? [], body);
        } catch (e) {
          this.rollback(s);
          throw e;
        }
        s.saved = null;
        return [null];
      case "rollback":
        if (s.saved) this.rollback(s);
        return [null];
      case "getMeta":
        return [d.meta.get(h.key) ?? null];
      case "hasEntry":
        return [d.entries.has(h.id)];
      case "hasEntries":
        return [rows(h.ids)];
      case "getAllIds":
        return [[...d.entries.keys()]];
      case "getEntryRows": {
        const found = rows(h.ids).map((id) => d.entries.get(id));
        const length = (e) => d.content.get(e.contentHash).bytes.length;
        const out = found.map((e) => ({ id: e.id, metaJson: e.metaJson, length: length(e) }));
        return [out, Buffer.concat(found.map((e) => d.content.get(e.contentHash).bytes))];
      }
      case "getEntryRow": {
        const e = d.entries.get(h.id);
        return e ? [{ metaJson: e.metaJson }, d.content.get(e.contentHash).bytes] : [null];
      }
      case "getMetadataJson":
        return [d.entries.get(h.id)?.metaJson ?? null];
      case "getAllMetadataJson":
        return [[...d.entries.values()].map((e) => e.metaJson)];
      case "getMetadataJsonByDoc":
        return [[...d.entries.values()].filter((e) => e.docId === h.docId).map((e) => e.metaJson)];
      case "scanMetadataJson": {
        const paged = Number.isInteger(h.cursorReceiptOrder) && typeof h.cursorId === "string";
        const sorted = [...d.entries.values()]
          .sort((a, b) => a.receiptOrder - b.receiptOrder || (a.id < b.id ? -1 : 1));
        const after = paged ? sorted.filter((e) => e.receiptOrder > h.cursorReceiptOrder ||
          (e.receiptOrder === h.cursorReceiptOrder && e.id > h.cursorId)) : sorted;
        return [after.slice(0, Number.isInteger(h.limit) ? h.limit : 100).map((e) => e.metaJson)];
      }
      case "getContent": {
        const c = d.content.get(h.hash);
        return c ? [{ refCount: c.refCount }, c.bytes] : [null];
      }
      case "countEntries":
        return [d.entries.size];
      case "countContent":
        return [d.content.size];
      case "countDocs":
        return [new Set([...d.entries.values()].map((e) => e.docId)).size];
      case "clearAll":
        s.data = emptyStore();
        return [null];
      case "deleteEntries": {
        let n = 0;
        for (const id of h.ids) {
          const e = d.entries.get(id);
          if (!e) continue;
          d.entries.delete(id);
          const c = d.content.get(e.contentHash);
          if (c && --c.refCount <= 0) d.content.delete(e.contentHash);
          n++;
        }
        return [n];
      }
    }
    throw "store call: unknown op " + h.op;
  }

  apply(d, writes, body) {
    const range = (w) => {
      if (!(w.offset + w.length <= body.length)) throw "store frame: byte range out of bounds";
      return body.slice(w.offset, w.offset + w.length);
    };
    for (const w of writes) {
      if (w.op === "setMeta") {
        d.meta.set(w.key, w.value);
      } else if (w.op === "insertEntry") {
        if (d.entries.has(w.id)) continue;
        d.entries.set(w.id, { id: w.id, docId: w.docId, entryType: w.entryType, createdAt: w.createdAt,
                              contentHash: w.contentHash, receiptOrder: w.receiptOrder, metaJson: w.metaJson });
        const c = d.content.get(w.contentHash);
        if (c) c.refCount++;
        else d.content.set(w.contentHash, { bytes: range(w), refCount: 1 });
      } else if (w.op === "updateEntryMeta") {
        const e = d.entries.get(w.id);
        if (e) Object.assign(e, { metaJson: w.metaJson, receiptOrder: w.receiptOrder });
      } else if (w.op === "putContent") {
        d.content.set(w.hash, { bytes: range(w), refCount: w.refCount });
      } else if (w.op === "updateContentRef") {
        if (d.content.has(w.hash)) d.content.get(w.hash).refCount = w.refCount;
      } else if (w.op === "deleteContent") {
        d.content.delete(w.hash);
      } else {
        throw "unknown variant `" + w.op + "`";
      }
    }
  }
}

// A fresh context with the scripts loaded; `timers` replaces setTimeout when given. get(name) reads any of the
// scripts' top-level names, classes and constants included.
export function loadStoreScripts({ stores = new FakeStores(), timers } = {}) {
  const window = {};
  const context = vm.createContext({
    window, location: { hostname: "app" }, crypto: webcrypto, TextEncoder, TextDecoder, btoa, atob,
    Uint8Array, ArrayBuffer, DataView, JSON, Error, String, Promise, Object, Array, Map, Set, Math, Number, Date,
    console, setTimeout: timers ? timers.set : setTimeout, clearTimeout: timers ? timers.clear : clearTimeout,
  });
  window.__QUARN_INTERNALS__ = { invoke: (command, body) => stores.invoke(command, body, context) };
  vm.runInContext(scripts.join("\n"), context);
  const get = (name) => vm.runInContext(name, context);
  return { context, window, stores, get };
}

// Timers that run only when told: advance(ms) fires every timer due by then.
export function manualTimers() {
  let now = 0;
  let next = 1;
  const due = new Map();
  return {
    set: (fn, ms) => {
      due.set(next, { at: now + ms, fn });
      return next++;
    },
    clear: (id) => due.delete(id),
    advance(ms) {
      now += ms;
      for (const [id, t] of [...due]) {
        if (t.at <= now) {
          due.delete(id);
          t.fn();
        }
      }
    },
    get pending() {
      return due.size;
    },
  };
}

// Lets every pending promise callback and immediate run.
export const settle = () => new Promise((resolve) => setImmediate(resolve));

// A promise with its resolve, for holding a request or a transaction body at a chosen point.
export function latch() {
  let open;
  const promise = new Promise((resolve) => {
    open = resolve;
  });
  return { promise, open };
}
