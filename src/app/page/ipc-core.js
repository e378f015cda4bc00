// IPC core: the one road to the shell, used by every other page-side piece.
// callShell(command, args) -> the shell's answer; tellShell(command, args) -> undefined once the shell has
// answered, for a caller with no use for the answer (it is not read); callFrame(command, header, parts) ->
// {header, bytes}. A failure rejects with the shell's failure value in all three.

function shellIpc() {
  const internals = window.__QUARN_INTERNALS__;
  return internals && typeof internals.invoke === "function" ? internals : undefined;
}

function callShell(command, args) {
  const ipc = shellIpc();
  if (!ipc) return Promise.reject(new Error("Quarn IPC is not available"));
  return args === undefined ? ipc.invoke(command) : ipc.invoke(command, args);
}

function tellShell(command, args) {
  const ipc = shellIpc();
  if (!ipc || typeof ipc.tell !== "function") return Promise.reject(new Error("Quarn IPC is not available"));
  return ipc.tell(command, args);
}

const textEncoder = new TextEncoder();
const textDecoder = new TextDecoder();

function bytesToBase64(bytes) {
  if (typeof bytes.toBase64 === "function") return bytes.toBase64();
  let binary = "";
  for (let i = 0; i < bytes.length; i += 32768) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
  }
  return btoa(binary);
}

function base64ToBytes(text) {
  if (typeof Uint8Array.fromBase64 === "function") return Uint8Array.fromBase64(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function replyBytes(reply) {
  if (reply === null || reply === undefined) return new Uint8Array(0);
  if (typeof reply === "string") return base64ToBytes(reply);
  if (reply instanceof ArrayBuffer) return new Uint8Array(reply);
  return Uint8Array.from(reply);
}

// Frame layout: u32 little-endian header length, the header's JSON text, then the body.
function encodeFrame(header, parts) {
  const head = textEncoder.encode(JSON.stringify(header));
  let size = 4 + head.length;
  for (const part of parts) size += part.length;
  const frame = new Uint8Array(size);
  new DataView(frame.buffer).setUint32(0, head.length, true);
  frame.set(head, 4);
  let offset = 4 + head.length;
  for (const part of parts) {
    frame.set(part, offset);
    offset += part.length;
  }
  return frame;
}

function decodeFrame(bytes) {
  const length = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getUint32(0, true);
  const header = JSON.parse(textDecoder.decode(bytes.subarray(4, 4 + length)));
  return { header, bytes: bytes.subarray(4 + length) };
}

async function callFrame(command, header, parts = []) {
  const frame = encodeFrame(header, parts);
  // The http form of the application page sends frames as text.
  const body = location.hostname === "tolvo.localhost" ? bytesToBase64(frame) : frame;
  const reply = await callShell(command, body);
  if (reply === null || reply === undefined) return { header: null, bytes: new Uint8Array(0) };
  return decodeFrame(replyBytes(reply));
}
