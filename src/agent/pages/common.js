// common.js — AgentUi, the page kit that the pages of the agent windows share: the page's language and locale,
// text tables that follow the language, the road to the shell's IPC, element building and a few formatters.
//
// The shell opens every agent page with the query parameter lang and, after the user changes the interface
// language, calls AgentUi.setLanguage(tag); pages register with onLanguage to render again. The pages run under a
// policy that admits only scripts and styles of their own origin, so everything is built here with script: text goes
// in as text nodes and attribute values, never as markup.

const AgentUi = (() => {
  "use strict";

  const LANGUAGES = Object.freeze(["en", "de", "es", "fr", "it", "nb", "nl", "pl"]);

  function primarySubtag(tag) {
    return String(tag ?? "").split(/[-_]/)[0].toLowerCase();
  }

  function languageFor(tag) {
    let primary = primarySubtag(tag);
    if (primary === "no" || primary === "nn") primary = "nb";
    return LANGUAGES.includes(primary) ? primary : "en";
  }

  // Dates follow the system's region when it speaks the page's language (de-AT for de), else the language itself.
  function localeFor(language) {
    const browser = navigator.language || "";
    return primarySubtag(browser) === language ? browser : language;
  }

  const requested = new URLSearchParams(location.search).get("lang") ?? navigator.language;
  let language = languageFor(requested);
  let locale = localeFor(language);
  const listeners = [];
  document.documentElement.lang = language;

  function setLanguage(tag) {
    const next = languageFor(tag);
    if (next === language) return;
    language = next;
    locale = localeFor(next);
    document.documentElement.lang = next;
    for (const listener of listeners) listener(next);
  }

  // A view of a text table keyed by language that always reads the current language's entry, and English where
  // that entry lacks a text.
  function pick(table) {
    const entry = () => table[language] || table.en;
    return new Proxy({}, {
      get: (_, key) => (key in entry() ? entry()[key] : table.en[key]),
      has: (_, key) => key in entry() || key in table.en,
    });
  }

  function invoke(command, args) {
    const ipc = window.__QUARN_INTERNALS__;
    if (!ipc || typeof ipc.invoke !== "function") return Promise.reject(new Error("IPC not available"));
    return ipc.invoke(command, args);
  }

  function el(tag, attributes, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {})) {
      if (value === undefined || value === null || value === false) continue;
      if (name.startsWith("on") && typeof value === "function") {
        node.addEventListener(name.slice(2), value);
      } else {
        node.setAttribute(name, value === true ? "" : String(value));
      }
    }
    for (const child of children.flat(Infinity)) {
      if (child === undefined || child === null || child === false) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  function time(ms) {
    return new Date(ms).toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit", second: "2-digit" });
  }

  function date(ms) {
    return new Date(ms).toLocaleString(locale, { dateStyle: "medium", timeStyle: "short" });
  }

  // The asynchronous clipboard needs a secure context, which this scheme is not; the copy command works here.
  function copyFrom(input, button, done) {
    input.focus();
    input.select();
    const copied = document.execCommand("copy");
    if (copied && button) {
      const before = button.textContent;
      button.textContent = done;
      setTimeout(() => { button.textContent = before; }, 1500);
    }
    return copied;
  }

  // Rejections from the shell are strings; those of the page's own code are errors.
  function errorText(error) {
    return typeof error === "string" ? error : String(error?.message ?? error);
  }

  // A text table's entry for a key that comes from outside (a client id, a log kind), never an inherited member.
  function own(map, key) {
    return map && Object.hasOwn(map, key) ? map[key] : undefined;
  }

  function signerBadge(client, t) {
    if (!client.signer) return el("span", { class: "badge warn" }, el("span", { class: "dot" }), t.unsigned);
    return el("span", { class: "badge good" }, el("span", { class: "dot" }), t.signedBy(client.signer.name));
  }

  return Object.freeze({
    LANGUAGES,
    languageFor,
    get language() { return language; },
    get locale() { return locale; },
    setLanguage,
    onLanguage: (listener) => { listeners.push(listener); },
    pick,
    invoke,
    el,
    time,
    date,
    copyFrom,
    errorText,
    own,
    signerBadge,
  });
})();
