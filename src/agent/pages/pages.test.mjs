// The agent windows' page kit and the approval page in the bare context of fake_page.mjs: a small document that
// records what the pages build, a clock the test moves by hand, and a fake shell IPC that records the commands.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Text, load as loadPage, read, settle } from "./fake_page.mjs";

const common = read("common.js");
const pairing = read("pairing.js");
const load = (options = {}) => loadPage({ pages: [common], ...options });

test("languages map by their primary subtag, and listeners hear only real changes", () => {
  const page = load({ search: "?lang=de", language: "de-AT" });
  const { AgentUi } = page;
  const cases = { "de-CH": "de", NO: "nb", nn_NO: "nb", "EN-us": "en", "": "en", pl: "pl", sv: "en", "pt-BR": "en" };
  for (const [tag, language] of Object.entries(cases)) assert.equal(AgentUi.languageFor(tag), language, tag);
  assert.deepEqual([AgentUi.language, AgentUi.locale, page.document.documentElement.lang], ["de", "de-AT", "de"]);

  const heard = [];
  AgentUi.onLanguage((language) => heard.push(["first", language]));
  AgentUi.onLanguage((language) => heard.push(["second", language]));
  AgentUi.setLanguage("no");
  AgentUi.setLanguage("nb-NO");
  assert.deepEqual(heard, [["first", "nb"], ["second", "nb"]]);
  assert.deepEqual([AgentUi.language, AgentUi.locale, page.document.documentElement.lang], ["nb", "nb", "nb"]);

  const swedish = load({ language: "sv-SE" }).AgentUi;
  assert.deepEqual([swedish.language, swedish.locale], ["en", "en"]);
});

test("tables follow the language, English fills the gaps, and elements take text only as text", async () => {
  const { AgentUi } = load({ search: "?lang=fr" });
  const t = AgentUi.pick({ en: { a: "A", b: "B", only: "O" }, fr: { a: "À", b: (n) => `b${n}` } });
  assert.deepEqual([t.a, t.b(1), t.only, "only" in t, "nope" in t], ["À", "b1", "O", true, false]);
  AgentUi.setLanguage("it");
  assert.equal(t.a, "A");

  const input = AgentUi.el("input", { readonly: true, value: "x", hidden: false, title: null, id: undefined });
  assert.deepEqual(input.attributes, { readonly: "", value: "x" });
  const clicked = [];
  const p = AgentUi.el("p", { onclick: () => clicked.push(1) }, null, false, "a", ["<b>", [undefined, 2]]);
  assert.deepEqual(p.children.map((c) => c.textContent), ["a", "<b>", "2"]);
  assert.ok(p.children.every((c) => c instanceof Text));
  p.click();
  assert.deepEqual(clicked, [1]);

  const badge = AgentUi.signerBadge({ signer: { name: "Debian" } }, { signedBy: (n) => `by ${n}`, unsigned: "none" });
  assert.deepEqual([badge.attributes.class, badge.textContent], ["badge good", "by Debian"]);
  await assert.rejects(load({ ipc: false }).AgentUi.invoke("x", {}), { message: "IPC not available" });
});

const node = {
  id: 7, listable: false, pending: true, clientInfo: "tolvo-e2e",
  client: { pid: 1, path: "/usr/bin/node", name: "node", signer: null, interpreter: true,
            launchedBy: "python3 (/usr/bin/python3.11)" },
};
const timeout = {
  id: 8, listable: true, pending: true, clientInfo: null,
  client: { pid: 2, path: "/usr/bin/timeout", name: "timeout", signer: { name: "Debian", id: "coreutils" },
            interpreter: false, launchedBy: null },
};

function approval(info, search = "?id=7&lang=en") {
  return load({ search, pages: [common, pairing], answers: { agent_ui_pairing_info: () => info } });
}

test("an unlisted interpreter: the facts, one note, Deny and a primary Allow that waits out its pause", async () => {
  const page = approval(node);
  await settle();
  assert.deepEqual(page.sent, [{ command: "agent_ui_pairing_info", args: { id: 7 } }]);
  assert.equal(page.document.title, "node wants to access Tolvo");
  assert.deepEqual(page.app.all("DT").map((e) => e.textContent), ["Program", "Signature", "Path", "Started by",
                                                                  "Calls itself"]);
  assert.equal(page.app.all("DD")[4].textContent, '"tolvo-e2e"');
  const notes = page.app.all("DIV").filter((e) => e.attributes.class === "note");
  assert.deepEqual(notes.map((e) => e.textContent), [
    "This is an interpreter (such as node or python). It runs any script, so an approval only covers this connection."]);
  const [deny, allow] = page.buttons();
  assert.deepEqual(page.buttons().map((b) => [b.attributes.class, b.textContent]),
                   [["danger", "Deny"], ["primary", "Allow"]]);
  assert.equal(page.document.activeElement.tagName, "H1", "no button has the focus");

  allow.click();
  page.advance(1199);
  allow.click();
  assert.equal(page.sent.length, 1, "nothing is answered within the pause");
  page.advance(1);
  allow.click();
  assert.deepEqual(page.sent[1], { command: "agent_ui_pairing_decide", args: { id: 7, decision: "connection" } });
  assert.ok(deny.disabled && allow.disabled);
  page.advance(5000);
  page.fire("window", "focus");
  page.advance(5000);
  assert.ok(deny.disabled && allow.disabled, "an answered page stays answered");
});

test("a listable program gets three buttons; every return to the window and a new language pause them again", async () => {
  const page = approval(timeout, "?id=8&lang=en");
  await settle();
  assert.equal(page.app.all("DIV").filter((e) => e.attributes.class === "note").length, 0);
  assert.deepEqual(page.buttons().map((b) => b.textContent), ["Deny", "This connection only", "Always allow"]);
  page.advance(1200);
  assert.ok(page.buttons().every((b) => !b.disabled));
  page.fire("window", "focus");
  assert.ok(page.buttons().every((b) => b.disabled));
  page.advance(1200);
  page.document.visibilityState = "hidden";
  page.fire("document", "visibilitychange");
  assert.ok(page.buttons().every((b) => !b.disabled), "hiding does not pause");
  page.document.visibilityState = "visible";
  page.fire("document", "visibilitychange");
  assert.ok(page.buttons().every((b) => b.disabled));
  page.advance(1200);

  page.AgentUi.setLanguage("de");
  await settle();
  assert.equal(page.sent.filter((s) => s.command === "agent_ui_pairing_info").length, 2, "fetched anew");
  assert.equal(page.document.title, "timeout möchte auf Tolvo zugreifen");
  assert.deepEqual(page.buttons().map((b) => [b.textContent, b.disabled]),
                   [["Ablehnen", true], ["Nur diese Verbindung", true], ["Immer erlauben", true]]);
  page.advance(1200);
  page.buttons()[2].click();
  assert.deepEqual(page.sent.at(-1).args, { id: 8, decision: "always" });
});

test("Escape denies at once; an answered or vanished request shows its message", async () => {
  const page = approval(node);
  await settle();
  page.fire("document", "keydown", { key: "Enter", preventDefault() {} });
  page.fire("document", "keydown", { key: "Escape", preventDefault() {} });
  assert.deepEqual(page.sent.slice(1), [{ command: "agent_ui_pairing_decide", args: { id: 7, decision: "deny" } }]);

  const decided = approval({ ...node, pending: false });
  await settle();
  assert.equal(decided.app.textContent, "This request has already been answered.");
  assert.equal(decided.buttons().length, 0);

  const gone = load({ search: "?id=7&lang=fr", pages: [common, pairing],
                      answers: { agent_ui_pairing_info: () => Promise.reject("the client is gone") } });
  await settle();
  assert.equal(gone.app.textContent, "Le programme s'est déjà déconnecté.");
});
