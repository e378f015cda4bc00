// The oauth member of the bridge script, run in a bare context with the IPC core and a stand-in invoke.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const read = (path) => readFileSync(new URL(path, import.meta.url), "utf8");
const source = [read("../../app/page/ipc-core.js"), read("oauth.js")].join("\n");

function member(invoke) {
  const window = { __QUARN_INTERNALS__: { invoke } };
  const context = vm.createContext({ window, location: { hostname: "app" }, TextEncoder, TextDecoder, Error, String,
                                     Object, Promise });
  vm.runInContext(source, context);
  return context.oauthMember();
}

test("every call goes to its command with its arguments as text", async () => {
  const sent = [];
  const answers = { oauth_prepare: { id: "i", redirectUri: "http://localhost:1" }, oauth_authorize:
    { callbackUrl: "http://localhost:1/?code=1" }, oauth_cancel: null, oauth_post: { status: 200, body: "{}" } };
  const oauth = member(async (...call) => {
    sent.push(call);
    return answers[call[0]];
  });
  assert.ok(Object.isFrozen(oauth));
  assert.equal(oauth.redirectUri, "http://localhost");
  assert.equal(await oauth.prepare(), answers.oauth_prepare);
  assert.equal(await oauth.authorize(7, { toString: () => "https://idp.example/" }), answers.oauth_authorize);
  assert.equal(await oauth.cancel(7), undefined);
  assert.equal(await oauth.post("https://idp.example/token", "a=1&b=%20"), answers.oauth_post);
  assert.deepEqual(JSON.parse(JSON.stringify(sent)), [
    ["oauth_prepare"],
    ["oauth_authorize", { id: "7", url: "https://idp.example/" }],
    ["oauth_cancel", { id: "7" }],
    ["oauth_post", { url: "https://idp.example/token", form: "a=1&b=%20" }],
  ]);
});

test("authorize turns a cancel into a coded Error and any other refusal into a plain one", async () => {
  const cases = [
    ["cancelled", "The sign-in was cancelled.", "Cancelled"],
    [new Error("cancelled"), "The sign-in was cancelled.", "Cancelled"],
    ["unknown sign-in", "unknown sign-in", undefined],
    [new Error("not allowed"), "not allowed", undefined],
    ["Cancelled", "Cancelled", undefined],
  ];
  for (const [failure, text, code] of cases) {
    const error = await member(async () => { throw failure; }).authorize("i", "u").then(() => assert.fail(), (e) => e);
    assert.ok(error instanceof Error, String(failure));
    assert.equal(error.message, text);
    assert.equal(error.code, code);
  }
});

test("post and prepare hand refusals on unchanged", async () => {
  for (const call of [(o) => o.post("u", "f"), (o) => o.prepare(), (o) => o.cancel("i")]) {
    const failure = await call(member(async () => { throw "only https URLs are allowed"; })).catch((e) => e);
    assert.equal(failure, "only https URLs are allowed");
  }
});
