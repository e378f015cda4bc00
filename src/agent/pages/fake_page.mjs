// A bare context for the agent windows' pages: a small document that records what the pages build, a clock the
// test moves by hand (timeouts and intervals), local storage, and a fake shell IPC that records the commands.
import { readFileSync } from "node:fs";
import vm from "node:vm";

const here = new URL(".", import.meta.url);
export const read = (file) => readFileSync(new URL(file, here), "utf8");

export class Node {}
export class Text extends Node {
  constructor(data) { super(); this.data = data; }
  get textContent() { return this.data; }
}
export class Element extends Node {
  constructor(tag) {
    super();
    this.tagName = tag.toUpperCase();
    this.attributes = {};
    this.children = [];
    this.listeners = {};
    this.disabled = false;
  }
  setAttribute(name, value) { this.attributes[name] = value; }
  getAttribute(name) { return name in this.attributes ? this.attributes[name] : null; }
  addEventListener(type, listener) { (this.listeners[type] ??= []).push(listener); }
  append(...nodes) { this.children.push(...nodes); }
  replaceChildren(...nodes) { this.children = nodes; }
  get textContent() { return this.children.map((c) => c.textContent).join(""); }
  set textContent(text) { this.children = [new Text(text)]; }
  focus() { this.ownerDocument.activeElement = this; }
  select() {}
  click() { if (!this.disabled) for (const listener of this.listeners.click ?? []) listener({}); }
  fire(type, event = {}) { for (const listener of this.listeners[type] ?? []) listener(event); }
  all(tag) {
    const found = [];
    for (const child of this.children) {
      if (!(child instanceof Element)) continue;
      if (child.tagName === tag) found.push(child);
      found.push(...child.all(tag));
    }
    return found;
  }
}

// One page: `search` is its query, `answers` what the shell answers per command (a function of the arguments),
// `storage` false makes local storage throw as a locked-down one does.
export function load({ search = "", language = "en-US", answers = {}, ipc = true, pages = [], storage = true } = {}) {
  const sent = [];
  const timers = [];
  let now = 0;
  const listeners = { window: {}, document: {} };
  const document = {
    documentElement: { lang: "" },
    title: "Tolvo",
    activeElement: null,
    visibilityState: "visible",
    createElement: (tag) => Object.assign(new Element(tag), { ownerDocument: document }),
    createTextNode: (data) => new Text(data),
    getElementById: () => app,
    addEventListener: (type, listener) => (listeners.document[type] ??= []).push(listener),
    execCommand: () => true,
  };
  const app = document.createElement("main");
  const window = { addEventListener: (type, listener) => (listeners.window[type] ??= []).push(listener) };
  if (ipc) {
    window.__QUARN_INTERNALS__ = {
      invoke: async (command, args) => {
        sent.push({ command, args: JSON.parse(JSON.stringify(args ?? null)) });
        const answer = answers[command];
        return answer ? answer(args) : null;
      },
    };
  }
  const stored = new Map();
  const localStorage = {
    getItem: (key) => { if (!storage) throw new Error("denied"); return stored.get(key) ?? null; },
    setItem: (key, value) => { if (!storage) throw new Error("denied"); stored.set(key, String(value)); },
  };
  const schedule = (fn, ms, every) => { timers.push({ fn, at: now + ms, every }); return timers.length; };
  const context = vm.createContext({
    window, document, navigator: { language }, location: { search }, URLSearchParams, Node, localStorage,
    setTimeout: (fn, ms) => schedule(fn, ms, 0),
    clearTimeout: (id) => { if (id) timers[id - 1].fn = null; },
    setInterval: (fn, ms) => schedule(fn, ms, ms),
  });
  for (const page of pages) vm.runInContext(page, context);
  return {
    sent, app, document, window, stored,
    global: (name) => vm.runInContext(name, context),
    AgentUi: vm.runInContext("AgentUi", context),
    advance(ms) {
      const until = now + ms;
      for (;;) {
        const next = timers.filter((t) => t.fn && t.at <= until).sort((a, b) => a.at - b.at)[0];
        if (!next) break;
        now = next.at;
        const fn = next.fn;
        if (next.every) next.at += next.every; else next.fn = null;
        fn();
      }
      now = until;
    },
    fire(target, type, event = {}) { for (const listener of listeners[target][type] ?? []) listener(event); },
    buttons: () => app.all("BUTTON"),
  };
}

export const settle = () => new Promise((resolve) => setImmediate(resolve));
