// The window shell's page-side IPC object, injected into every frame before any script of the page.
//
// invoke(command, args) POSTs to ipc://localhost/<command>: a byte array (ArrayBuffer or typed array) as
// application/octet-stream, anything else as its JSON text. It resolves with the parsed JSON answer, or an
// ArrayBuffer for a bytes answer, and rejects with the failure value exactly as the shell sent it. tell(command,
// args) sends the same request for a caller that has no use for the answer: it resolves with undefined once the
// shell has answered, without reading the answer, and rejects like invoke. The page's own patches of fetch cannot
// reach either: they keep the fetch that was there before any page script ran.
//
// WebKit holds a request body several times over on its way to the shell, so a body of more than `partSize`
// crosses as the parts of one upload, one request after the other ("?upload=ID&part=I&parts=N"), which the shell
// joins before the command sees it. The call answers with the last part's answer, or the first failing part's.
(() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__QUARN_INTERNALS__')) return;
  const send = window.fetch.bind(window);

  // From this size on, a bytes answer is copied once, into a buffer of its announced length, as its pieces
  // arrive: cheaper than letting arrayBuffer() gather the pieces and join them.
  const largeAnswer = 1 << 20;
  const bytes = async (response) => {
    const length = Number(response.headers.get('Content-Length'));
    if (!(length >= largeAnswer) || !response.body) return response.arrayBuffer();
    const out = new Uint8Array(length);
    const reader = response.body.getReader();
    let at = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (value.length > length - at) throw new Error('an answer longer than its Content-Length');
      out.set(value, at);
      at += value.length;
    }
    if (at !== length) throw new Error('an answer shorter than its Content-Length');
    return out.buffer;
  };

  const decode = async (response) => {
    const type = response.headers.get('Content-Type') || '';
    if (type.startsWith('application/octet-stream')) return bytes(response);
    const text = await response.text();
    return text === '' ? null : JSON.parse(text);
  };

  const partSize = 4 << 20;
  const random = crypto.getRandomValues.bind(crypto);
  const uploadId = () => Array.from(random(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');

  // The parts of a body: byte ranges of a byte array, or slices of a text that never part a surrogate pair.
  const parts = (body) => {
    const length = typeof body === 'string' ? body.length : body.byteLength;
    if (length <= partSize) return [body];
    const out = [];
    if (typeof body !== 'string') {
      const bytes =
        body instanceof ArrayBuffer ? new Uint8Array(body) : new Uint8Array(body.buffer, body.byteOffset, length);
      for (let at = 0; at < length; at += partSize) out.push(bytes.subarray(at, at + partSize));
      return out;
    }
    for (let at = 0; at < length;) {
      let end = Math.min(at + partSize, length);
      const last = body.charCodeAt(end - 1);
      if (end < length && last >= 0xd800 && last <= 0xdbff) end -= 1;
      out.push(body.slice(at, end));
      at = end;
    }
    return out;
  };

  const post = async (command, type, body) => {
    const url = 'ipc://localhost/' + encodeURIComponent(String(command));
    const request = (query, part) =>
      send(url + query, { method: 'POST', headers: { 'Content-Type': type }, body: part });
    const pieces = parts(body);
    if (pieces.length === 1) return request('', body);
    const id = uploadId();
    for (let i = 0; ; i++) {
      const response = await request('?upload=' + id + '&part=' + i + '&parts=' + pieces.length, pieces[i]);
      pieces[i] = undefined;
      if (i === pieces.length - 1 || !response.ok) return response;
    }
  };

  const postArgs = (command, args) => {
    const binary = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    return post(
      command,
      binary ? 'application/octet-stream' : 'application/json',
      binary ? args : JSON.stringify(args === undefined ? {} : args),
    );
  };

  const invoke = (command, args) =>
    postArgs(command, args).then(async (response) => {
      const value = await decode(response);
      if (response.ok) return value;
      throw value;
    });

  // An answer left unread costs the page nothing: it is never decoded, nor parsed.
  const tell = (command, args) =>
    postArgs(command, args).then(async (response) => {
      if (response.ok) return undefined;
      throw await decode(response);
    });

  Object.defineProperty(window, '__QUARN_INTERNALS__', {
    value: Object.freeze({ invoke, tell }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
