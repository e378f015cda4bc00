// The captureView member: the main picture alone without overlays, the overlays drawn at their scaled offsets, and
// the main picture whenever the canvas cannot help. Canvas and image decoding are stand-ins that record the calls.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const read = (path) => readFileSync(new URL(path, import.meta.url), "utf8");
const source = [read("../../app/page/ipc-core.js"), read("capture.js")].join("\n");

// Pictures are base64 of a text "WxH"; the stand-in decoder reads the size back from it.
const picture = (w, h) => Buffer.from(`${w}x${h}`).toString("base64");

function load(answer, { context2d = true, blob = true } = {}) {
  const drawn = [];
  const canvas = {
    width: 0, height: 0,
    getContext: () => (context2d ? { drawImage: (image, ...at) => drawn.push([image.name, ...at]) } : null),
    toBlob: (resolve) => resolve(blob ? { arrayBuffer: async () => new TextEncoder().encode("composite").buffer } : null),
  };
  const sent = [];
  const window = { __QUARN_INTERNALS__: { invoke: async (command, args) => { sent.push([command, args]); return answer; } } };
  const context = vm.createContext({
    window, TextEncoder, TextDecoder, Uint8Array, Promise, Object, Error, String, btoa, atob,
    Blob: class { constructor(parts) { this.text = new TextDecoder().decode(parts[0]); } },
    createImageBitmap: async (b) => {
      const [w, h] = b.text.split("x").map(Number);
      return { name: b.text, width: w, height: h };
    },
    document: { createElement: () => canvas },
  });
  vm.runInContext(source, context);
  return { member: context.captureViewMember(), drawn, sent, canvas };
}

test("without overlays the main picture comes back as it is", async () => {
  const main = { x: 0, y: 0, width: 10, height: 10, png: picture(10, 10) };
  const { member, sent, drawn } = load({ main, overlays: [] });
  const region = { x: 0, y: 0, width: 10, height: 10 };
  assert.deepEqual({ ...(await member(region)) }, { contentType: "image/png", base64: main.png });
  assert.equal(sent[0][0], "capture_view");
  assert.equal(sent[0][1].region, region);
  assert.equal(drawn.length, 0);
});

test("overlays are drawn in order at their offsets, scaled by the main picture's pixels per point", async () => {
  const main = { x: 100, y: 50, width: 200, height: 100, png: picture(400, 200) };
  const overlays = [
    { x: 120, y: 60, width: 30, height: 20, png: picture(60, 40) },
    { x: 90, y: 140, width: 50, height: 50, png: picture(100, 100) },
  ];
  const { member, drawn, canvas } = load({ main, overlays });
  const out = await member({ x: 100, y: 50, width: 200, height: 100 });
  assert.equal(out.base64, Buffer.from("composite").toString("base64"));
  assert.deepEqual([canvas.width, canvas.height], [400, 200]);
  assert.deepEqual(drawn, [["400x200", 0, 0], ["60x40", 40, 20, 60, 40], ["100x100", -20, 180, 100, 100]]);
});

test("no 2D context or no canvas PNG gives the main picture", async () => {
  const main = { x: 0, y: 0, width: 10, height: 10, png: picture(10, 10) };
  const overlays = [{ x: 1, y: 1, width: 2, height: 2, png: picture(2, 2) }];
  assert.equal((await load({ main, overlays }, { context2d: false }).member({})).base64, main.png);
  assert.equal((await load({ main, overlays }, { blob: false }).member({})).base64, main.png);
});

test("a failure text rejects unchanged", async () => {
  const window = { __QUARN_INTERNALS__: { invoke: async () => { throw "invalid region"; } } };
  const context = vm.createContext({ window, TextEncoder, TextDecoder, Promise, Error });
  vm.runInContext(source, context);
  await assert.rejects(context.captureViewMember()({ x: 0 }), (e) => e === "invalid region");
});
