// The Agent Access page with its Connect and Traffic sections, in the bare context of fake_page.mjs: a shell whose
// state the test sets, a clock the test moves, and what the page builds read back as elements and text.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Element, Text, load, read, settle } from "./fake_page.mjs";

const pages = ["common.js", "connect.js", "traffic.js", "settings.js"].map(read);

const SHIM = "/opt/tolvo/bin/tolvo-mcp";
const client = (name, extra = {}) => ({ pid: 1, path: `/usr/bin/${name}`, name, signer: null, interpreter: false,
                                        launchedBy: null, ...extra });
const session = (id, name, extra = {}) => ({ id, client: client(name), clientInfo: null, approval: "connection",
                                             connectedAt: 0, calls: 0, ...extra });
const clients = [
  { id: "goose", name: "Goose", action: "config", configured: false, otherCommand: null },
  { id: "cursor", name: "Cursor", action: "link", configured: false, otherCommand: null },
  { id: "codex", name: "Codex", action: "config", command: "codex mcp add tolvo-desktop -- /opt/tolvo/bin/tolvo-mcp",
    configured: true, otherCommand: null },
  { id: "claude-code", name: "Claude Code", action: "command",
    command: "claude mcp add --scope user tolvo-desktop -- /opt/tolvo/bin/tolvo-mcp" },
];

function state(extra = {}) {
  return {
    enabled: true, recording: false,
    tolvo: { loaded: true, ready: true, switchedOn: true, locked: false, tools: 3 },
    sessions: [], allowed: [], log: [], stats: { since: 0, totals: { calls: 0, errors: 0, toolsLists: 0, listChanged: 0 },
                                                 tools: [], clients: [] },
    shim: { path: SHIM, exists: true }, clients, language: "en", ...extra,
  };
}

// The page on a shell whose state is `current.state`; other commands answer from `answers`.
async function open(initial = state(), { answers = {}, storage = true } = {}) {
  const current = { state: initial };
  const page = load({ search: "?lang=en", pages, storage,
                      answers: { agent_ui_state: () => structuredClone(current.state), ...answers } });
  await settle();
  const tick = async () => { page.advance(1000); await settle(); await settle(); };
  const sections = () => page.app.children;
  const byText = (tag, text) => page.app.all(tag).find((e) => e.textContent === text);
  const classed = (tag, cls) => page.app.all(tag).filter((e) => (e.attributes.class ?? "").split(" ").includes(cls));
  return { page, current, tick, sections, byText, classed };
}

test("an unchanged state is not rendered again, a changed one is, and a failing one shows its text", async () => {
  const { page, current, tick, sections } = await open();
  assert.equal(page.document.title, "Agent Access");
  const before = sections();
  const field = () => page.app.all("INPUT").find((i) => i.value === clients[2].command);
  const command = field();
  assert.ok(command, "the chosen client is the configured one, Codex, with its command line");
  command.focus();
  await tick();
  assert.equal(sections(), before);
  assert.equal(field(), command, "the same field: a selection in it survives the tick");

  current.state = state({ recording: true });
  await tick();
  assert.notEqual(sections(), before);
  assert.equal(page.document.activeElement, field(), "a render hands the focus to the field's new form");

  current.state = null;
  page.global("window").__QUARN_INTERNALS__.invoke = async () => { throw "the agent gateway is not running"; };
  await tick();
  assert.equal(page.app.textContent, "the agent gateway is not running");
});

test("Disconnect all only with two sessions; each session has its own button", async () => {
  const one = await open(state({ sessions: [session(1, "claude")] }));
  assert.equal(one.byText("BUTTON", "Disconnect all"), undefined);
  const two = await open(state({ sessions: [session(1, "claude", { clientInfo: "Claude Code" }),
                                            session(2, "node", { approval: "pending", calls: 1,
                                                                 client: client("node", { interpreter: true }) })] }));
  two.byText("BUTTON", "Disconnect all").click();
  two.page.app.all("BUTTON").filter((b) => b.textContent === "Disconnect")[1].click();
  await settle();
  const sent = two.page.sent.filter((s) => s.command === "agent_ui_disconnect").map((s) => s.args);
  assert.deepEqual(sent, [{ id: null }, { id: 2 }]);
  const text = two.page.app.textContent;
  for (const shown of ['calls itself "Claude Code"', "waiting for approval", "Interpreter", "1 call", "0 calls"]) {
    assert.ok(text.includes(shown), shown);
  }
});

test("while access is off every section but the allowed programs and the traffic is dimmed", async () => {
  const { page, sections } = await open(state({ enabled: false }));
  assert.equal(page.app.attributes.class, "settings off");
  assert.deepEqual(sections().map((s) => s.attributes.class),
                   ["card", "card connect", "card clients", "card always allowed", "card always traffic"]);
  assert.ok(page.app.textContent.includes("Agent access off"));
});

test("a language in the state switches the page at the next tick, a push from the shell at once", async () => {
  const { page, current, tick } = await open();
  current.state = state({ language: "de" });
  await tick();
  assert.equal(page.document.title, "Agent-Zugriff");
  assert.ok(page.app.textContent.includes("Datenverkehr"));
  current.state = state({ language: "pl" });
  page.AgentUi.setLanguage("pl");
  await settle();
  await settle();
  assert.equal(page.document.title, "Dostęp agentów");
  assert.ok(page.app.textContent.includes("Udostępnione narzędzia: 3"));
});

test("Connect: the remembered choice, else the configured client; a failing Add keeps its button", async () => {
  const { page, current, tick, byText, classed } = await open(state(), {
    answers: { agent_ui_add_to_client: () => Promise.reject("Goose's config.yaml is not a mapping") } });
  const select = page.app.all("SELECT")[0];
  assert.deepEqual(select.all("OPTION").map((o) => o.textContent),
                   ["Goose", "Cursor", "Codex ✓", "Claude Code", "Manual setup"]);
  assert.equal(byText("BUTTON", "Add again").attributes.class, undefined, "a configured client's button is quiet");
  select.value = "goose";
  select.fire("change");
  await settle();
  assert.equal(page.stored.get("tolvo-agent-connect-client"), "goose");
  const add = byText("BUTTON", "Add");
  assert.equal(add.attributes.class, "primary");
  add.click();
  assert.ok(add.disabled);
  await settle();
  await settle();
  const note = classed("P", "note").find((p) => p.textContent.includes("mapping"));
  assert.equal(note.attributes.class, "note");
  assert.equal(byText("BUTTON", "Add").disabled, false, "the re-render gives a usable button");

  current.state = state({ clients: clients.filter((c) => c.id !== "goose") });
  await tick();
  assert.equal(page.app.all("SELECT")[0].all("OPTION").find((o) => o.attributes.selected === "").textContent,
               "Codex ✓");
});

test("Connect: Add and Open lines, a command client's bare command, the manual block and a missing bridge", async () => {
  const { page, byText, classed } = await open(state(), { storage: false, answers: {
    agent_ui_add_to_client: () => "/home/u/.config/goose/config.yaml", agent_ui_open_client_link: () => null } });
  const select = page.app.all("SELECT")[0];
  const choose = async (id) => { select.value = id; select.fire("change"); await settle(); await settle(); };
  await choose("goose");
  byText("BUTTON", "Add").click();
  await settle();
  await settle();
  assert.ok(classed("P", "info").some((p) => p.textContent ===
    "Added to /home/u/.config/goose/config.yaml. Start a new session in Goose."));
  await choose("cursor");
  byText("BUTTON", "Open in Cursor").click();
  await settle();
  await settle();
  assert.ok(classed("P", "info").some((p) => p.textContent === "Cursor opened and now asks whether to add Tolvo."));
  await choose("claude-code");
  const block = classed("DIV", "connect-client")[0];
  assert.equal(block.all("BUTTON").map((b) => b.textContent).join(), "Copy");
  assert.equal(block.all("SPAN").filter((s) => (s.attributes.class ?? "").startsWith("badge")).length, 0);
  await choose("manual");
  const area = page.app.all("TEXTAREA")[0];
  assert.deepEqual(JSON.parse(area.value), { mcpServers: { "tolvo-desktop": { command: SHIM, args: [] } } });
  assert.equal(area.attributes.rows, "8");

  const missing = await open(state({ shim: { path: SHIM, exists: false } }));
  assert.equal(missing.sections()[1].textContent, "Connect" +
               "tolvo-mcp is missing next to the app. Please reinstall the app.");
  const none = await open(state({ clients: [] }));
  assert.deepEqual(none.page.app.all("SELECT")[0].all("OPTION").map((o) => o.textContent), ["Manual setup"]);
});

const call = (id, extra = {}) => ({ id, at: 0, kind: "call", status: "ok", title: "echo", sessionId: 1,
                                    client: "claude", tool: "echo", durationMs: 3, bytes: 100, hasPayload: true,
                                    ...extra });
const event = (id, title, extra = {}) => ({ id, at: 0, kind: "session", status: "info", title, hasPayload: false,
                                            ...extra });

test("Traffic: sizes, filters, details loaded once, a gone entry, JSON and plain errors, all as text", async () => {
  const size = (await open()).page.global("AgentTraffic").size;
  assert.deepEqual([1536, 20480, 100, 10239, undefined].map(size), ["1.5 KB", "20 KB", "100 B", "10.0 KB", ""]);

  const log = [
    call(5, { status: "error", code: "LOCKED" }),
    call(4, { args: undefined }),
    call(3, { status: "error", code: "FAILED", client: "node" }),
    event(2, "connected"),
    call(1, { hasPayload: false, payloadOmitted: true }),
  ];
  const details = {
    5: { ...call(5), error: '{"error":"LOCKED","message":"<img src=x onerror=alert(1)>"}' },
    3: { ...call(3), error: "plain <b>text</b>" },
  };
  const { page, tick, classed } = await open(state({ log }), {
    answers: { agent_ui_log_entry: ({ id }) => details[id] ?? null } });
  const rows = () => classed("TR", "entry");
  assert.equal(rows().length, 5);
  assert.deepEqual(rows()[3].all("TD").map((td) => td.textContent).slice(1, 4), ["", "connection connected", ""]);
  assert.equal(rows()[0].all("TD")[3].textContent, "LOCKED");

  const [errorsOnly, events] = page.app.all("INPUT").filter((i) => i.attributes.type === "checkbox" &&
                                                                  i.attributes.role !== "switch");
  events.checked = false;
  events.fire("change");
  errorsOnly.checked = true;
  errorsOnly.fire("change");
  await settle();
  await settle();
  assert.deepEqual(rows().map((r) => r.attributes.class), ["entry call error expandable", "entry call error expandable"]);

  rows()[0].click();
  rows()[1].fire("keydown", { key: "Enter", preventDefault() {} });
  await settle();
  await settle();
  await tick();
  const blocks = page.app.all("PRE");
  assert.equal(blocks.length, 2);
  assert.deepEqual(blocks[0].children.filter((c) => c instanceof Element).map((s) => [s.attributes.class, s.textContent]),
                   [["key", '"error"'], ["str", '"LOCKED"'], ["key", '"message"'],
                    ["str", '"<img src=x onerror=alert(1)>"']]);
  assert.equal(page.app.all("IMG").length, 0);
  assert.deepEqual(blocks[1].children.map((c) => [c instanceof Text, c.textContent]), [[true, "plain <b>text</b>"]]);
  assert.equal(page.sent.filter((s) => s.command === "agent_ui_log_entry").length, 2);

  errorsOnly.checked = false;
  errorsOnly.fire("change");
  await settle();
  await settle();
  const omitted = rows().find((r) => r.all("TD")[1].textContent === "claude" && r.attributes.class.includes("ok") &&
                              r.attributes.tabindex === "0" && r.textContent.includes("echo") &&
                              r.attributes.class.includes("expandable") && !r.attributes.class.includes("open"));
  omitted.click();
  await settle();
  await settle();
  assert.ok(page.app.textContent.includes("This entry is no longer in memory."));
});

test("Traffic: recording, clearing and exports; a failed export shows its text and no reveal", async () => {
  let fail = false;
  const { page, byText, classed } = await open(state({ recording: true, log: [call(1)] }), { answers: {
    agent_ui_export: ({ format }) => (fail ? Promise.reject("/home/u/Downloads/x.json: Permission denied")
                                           : `/home/u/Downloads/tolvo-agent-log-x.${format}`) } });
  assert.ok(classed("P", "note").some((p) => p.textContent.startsWith("Arguments and responses are recorded too.")));
  const record = page.app.all("INPUT").find((i) => i.attributes.role === "switch");
  assert.equal(record.checked, true);
  record.checked = false;
  record.fire("change");
  byText("BUTTON", "Clear").click();
  const redact = page.app.all("LABEL").find((l) => l.textContent === "Redact content").all("INPUT")[0];
  redact.checked = true;
  redact.fire("change");
  byText("BUTTON", "Export as NDJSON").click();
  await settle();
  await settle();
  assert.deepEqual(page.sent.filter((s) => s.command !== "agent_ui_state"), [
    { command: "agent_ui_set_recording", args: { recording: false } },
    { command: "agent_ui_clear_log", args: null },
    { command: "agent_ui_export", args: { format: "ndjson", redact: true } },
  ]);
  assert.ok(page.app.textContent.includes("Saved: /home/u/Downloads/tolvo-agent-log-x.ndjson"));
  byText("BUTTON", "Show in folder").click();
  assert.equal(page.sent.at(-1).command, "agent_ui_reveal_export");

  fail = true;
  byText("BUTTON", "Export as JSON").click();
  await settle();
  await settle();
  assert.equal(byText("BUTTON", "Show in folder"), undefined);
  assert.ok(classed("P", "note").some((p) => p.textContent === "/home/u/Downloads/x.json: Permission denied"));
});
