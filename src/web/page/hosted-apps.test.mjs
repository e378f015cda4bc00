// The hosted-applications member and the serve callback in a bare context, with a fake shell and fake timers.
import { test, mock } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const src = new URL("../../", import.meta.url);
const pieces = ["app/page/ipc-core.js", "web/page/hosted-apps.js"].map((f) => readFileSync(new URL(f, src), "utf8"));

function load({ protocol = "tolvo:", hostname = "app", window = {} } = {}) {
  const sent = [];
  const errors = [];
  window.__QUARN_INTERNALS__ = {
    invoke: async (command, args) => {
      sent.push({ command, args });
      if (window.refuse) throw window.refuse;
      return null;
    },
  };
  const context = vm.createContext({
    window, location: { protocol, hostname }, setTimeout, TextEncoder, TextDecoder, btoa, atob, Uint8Array,
    ArrayBuffer, DataView, JSON, Error, String, Promise, Object,
    console: { error: (...args) => errors.push(args) },
  });
  vm.runInContext(pieces.join("\n"), context);
  // Each answer as the shell reads it: the frame's header and its body as text.
  const answers = () => sent.map(({ command, args }) => {
    const bytes = typeof args === "string" ? context.base64ToBytes(args) : args;
    const { header, bytes: body } = context.decodeFrame(bytes);
    return { command, transport: typeof args, header, body: new TextDecoder().decode(body) };
  });
  return { context, window, sent, errors, answers };
}

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setImmediate(resolve));
};

test("hostedApps by the page's location, and the serve callback beside it", () => {
  const rows = [
    [{ protocol: "tolvo:" }, { scheme: "tolvoapp", relayOrigin: "tolvoapp://tolvo-relay" }],
    [{ protocol: "tolvo:", window: { __tolvoDesktopHostSuffixTest: true } },
     { scheme: "tolvoapp", hostSuffix: ".tolvoapp.localhost" }],
    [{ protocol: "tolvo:", window: { __tolvoDesktopHostSuffixTest: 1 } },
     { scheme: "tolvoapp", relayOrigin: "tolvoapp://tolvo-relay" }],
    [{ protocol: "http:", hostname: "tolvo.localhost" },
     { scheme: "http", hostSuffix: ".tolvoapp.localhost", relayOrigin: "http://tolvo-relay.tolvoapp.localhost" }],
    [{ protocol: "http:", hostname: "example.org" }, undefined],
    [{ protocol: "tolvoapp:", hostname: "app-abc-def" }, undefined],
  ];
  for (const [where, expected] of rows) {
    const { context, window } = load(where);
    const member = context.hostedAppsMember();
    assert.deepEqual(member === undefined ? undefined : { ...member }, expected, JSON.stringify(where));
    if (!expected) {
      assert.equal("__tolvoDesktopServeHosted" in window, false);
      continue;
    }
    assert.equal(Object.isFrozen(member), false);
    assert.deepEqual(Object.keys(member), Object.keys(expected));
    const descriptor = Object.getOwnPropertyDescriptor(window, "__tolvoDesktopServeHosted");
    assert.equal(typeof descriptor.value, "function");
    assert.equal(descriptor.writable, false);
    assert.equal(descriptor.configurable, false);
  }
});

test("an answer is one frame: {id, status, headers} and the decoded body, base64 on tolvo.localhost", async () => {
  for (const [where, transport] of [[{}, "object"], [{ protocol: "http:", hostname: "tolvo.localhost" }, "string"]]) {
    const page = load(where);
    const seen = [];
    page.window.__tolvoNativeHostedServe = async (url) => {
      seen.push(url);
      return { status: 201, headers: { "Content-Type": "text/css" }, body: btoa("a{}\u0000") };
    };
    page.context.hostedAppsMember();
    assert.equal(page.window.__tolvoDesktopServeHosted(7, "tolvoapp://app-a-b/x.css?v=1"), undefined);
    assert.deepEqual(seen, ["tolvoapp://app-a-b/x.css?v=1"], "asked at once, in the call");
    await settle();
    assert.deepEqual(page.answers(), [{ command: "hosted_respond", transport,
      header: { id: 7, status: 201, headers: { "Content-Type": "text/css" } }, body: "a{}\u0000" }]);
    assert.equal(JSON.stringify(page.answers()[0].header), '{"id":7,"status":201,"headers":{"Content-Type":"text/css"}}');
  }
});

test("a missing or zero status is 500, missing headers and body are empty", async () => {
  const answers = [];
  for (const result of [{ status: 0, body: "" }, {}, { status: 204 }]) {
    const page = load();
    page.window.__tolvoNativeHostedServe = () => result;
    page.context.hostedAppsMember();
    page.window.__tolvoDesktopServeHosted(1, "tolvoapp://app-a-b/");
    await settle();
    answers.push(...page.answers().map((a) => [a.header, a.body]));
  }
  assert.deepEqual(answers, [
    [{ id: 1, status: 500, headers: {} }, ""],
    [{ id: 1, status: 500, headers: {} }, ""],
    [{ id: 1, status: 204, headers: {} }, ""],
  ]);
});

test("the serve function is looked for 150 times, 100 ms apart, then 503", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  let looks = 0;
  const window = {};
  const page = load({ window });
  Object.defineProperty(window, "__tolvoNativeHostedServe", { get: () => { looks++; return undefined; } });
  page.context.hostedAppsMember();
  window.__tolvoDesktopServeHosted(4, "tolvoapp://app-a-b/late");
  assert.equal(looks, 1);
  for (let i = 0; i < 148; i++) {
    t.mock.timers.tick(100);
    await settle();
  }
  assert.equal(looks, 149);
  assert.equal(page.sent.length, 0);
  t.mock.timers.tick(99);
  await settle();
  assert.equal(looks, 149, "100 ms apart");
  t.mock.timers.tick(1);
  await settle();
  assert.equal(looks, 150);
  assert.deepEqual(page.answers().map((a) => [a.header, a.body]),
                   [[{ id: 4, status: 503, headers: { "content-type": "text/plain; charset=utf-8" } },
                     "Tolvo is not ready."]]);
  t.mock.timers.tick(10000);
  await settle();
  assert.equal(looks, 150);
});

test("a function that appears while the page waits is used", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  const page = load();
  page.context.hostedAppsMember();
  page.window.__tolvoDesktopServeHosted(2, "tolvoapp://app-a-b/");
  t.mock.timers.tick(100);
  page.window.__tolvoNativeHostedServe = () => ({ status: 200, body: btoa("late") });
  t.mock.timers.tick(100);
  await settle();
  assert.deepEqual(page.answers().map((a) => [a.header.status, a.body]), [[200, "late"]]);
});

test("a throw or a refused answer ends as 500 with the error's text and a console error", async () => {
  const throwing = load();
  throwing.window.__tolvoNativeHostedServe = async () => { throw new TypeError("no such app"); };
  throwing.context.hostedAppsMember();
  throwing.window.__tolvoDesktopServeHosted(9, "tolvoapp://app-a-b/x");
  await settle();
  assert.deepEqual(throwing.answers().map((a) => [a.header, a.body]),
                   [[{ id: 9, status: 500, headers: { "content-type": "text/plain; charset=utf-8" } },
                     "TypeError: no such app"]]);
  assert.equal(throwing.errors.length, 1);
  assert.equal(throwing.errors[0][0], "[tolvo-desktop] hosted app request failed");
  assert.equal(throwing.errors[0][1], "tolvoapp://app-a-b/x");

  // The shell refuses the answer (a status out of range): the follow-up carries the shell's text, and its own
  // refusal is dropped without a trace.
  const refused = load();
  refused.window.__tolvoNativeHostedServe = () => ({ status: 99 });
  refused.context.hostedAppsMember();
  refused.window.refuse = "invalid status code";
  refused.window.__tolvoDesktopServeHosted(5, "tolvoapp://app-a-b/y");
  await settle();
  assert.deepEqual(refused.answers().map((a) => [a.header.status, a.body]),
                   [[99, ""], [500, "invalid status code"]]);
  assert.equal(refused.errors[0][2], "invalid status code");

  // A body that is no base64 is a throw too.
  const bad = load();
  bad.window.__tolvoNativeHostedServe = () => ({ status: 200, body: "%%%" });
  bad.context.hostedAppsMember();
  bad.window.__tolvoDesktopServeHosted(6, "tolvoapp://app-a-b/z");
  await settle();
  assert.equal(bad.answers().length, 1);
  assert.equal(bad.answers()[0].header.status, 500);
});
