// The passkeys member of the bridge script, run in a bare context with the IPC core and a stand-in invoke.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const read = (path) => readFileSync(new URL(path, import.meta.url), "utf8");
const source = [read("../../app/page/ipc-core.js"), read("passkeys.js")].join("\n");

function load(rpId, invoke = async () => null) {
  const window = { __QUARN_INTERNALS__: { invoke } };
  if (rpId !== undefined) window.__tolvoDesktopPasskeyRpId = rpId;
  const context = vm.createContext({ window, location: { hostname: "app" }, TextEncoder, TextDecoder, Error, String,
                                     Object, Promise });
  vm.runInContext(source, context);
  return context;
}

test("the member exists only with a relying party", () => {
  assert.equal(load(undefined).passkeysMember(), undefined);
  assert.equal(load("").passkeysMember(), undefined);
  const member = load("tolvo.app").passkeysMember();
  assert.equal(member.rpId, "tolvo.app");
  assert.ok(Object.isFrozen(member));
});

test("create and get pass the request through and resolve with the answer", async () => {
  const sent = [];
  const answer = { credentialId: "AQI=", prfFirst: "AwQ=" };
  const member = load("tolvo.app", async (command, args) => {
    sent.push([command, args]);
    return answer;
  }).passkeysMember();
  const request = { rpId: "tolvo.app", challenge: "AA==", prfSalt: "AQ==" };
  assert.equal(await member.create(request), answer);
  assert.equal(await member.get(request), answer);
  assert.deepEqual(sent.map(([c]) => c), ["passkey_create", "passkey_get"]);
  for (const [, args] of sent) assert.equal(args.request, request);
});

test("refusals become Errors, with a code only where the shell gave one", async () => {
  const kept = new Error("kept");
  const cases = [
    [{ code: "Cancelled", message: "The user cancelled." }, "The user cancelled.", "Cancelled"],
    [{ code: "AuthorizationFailed", message: null }, "AuthorizationFailed", "AuthorizationFailed"],
    [{ code: "InvalidArgument" }, "InvalidArgument", "InvalidArgument"],
    ["not allowed", "not allowed", undefined],
    [null, "null", undefined],
  ];
  for (const [failure, message, code] of cases) {
    const member = load("tolvo.app", async () => { throw failure; }).passkeysMember();
    const error = await member.get({}).then(() => assert.fail("resolved"), (e) => e);
    assert.equal(error.message, message, JSON.stringify(failure));
    assert.equal(error.code, code, JSON.stringify(failure));
    assert.ok(error instanceof Error);
  }
  const member = load("tolvo.app", async () => { throw kept; }).passkeysMember();
  assert.equal(await member.create({}).catch((e) => e), kept);
});
