// The window shell's page-side IPC object, injected into every frame before any script of the page.
//
// invoke(command, args) POSTs to ipc://localhost/<command>: a byte array (ArrayBuffer or typed array) as
// application/octet-stream, anything else as its JSON text. It resolves with the parsed JSON answer, or an
// ArrayBuffer for a bytes answer, and rejects with the failure value exactly as the shell sent it. The page's own
// patches of fetch cannot reach it: it keeps the fetch that was there before any page script ran.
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

  const invoke = (command, args) => {
    const binary = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    return send('ipc://localhost/' + encodeURIComponent(String(command)), {
      method: 'POST',
      headers: { 'Content-Type': binary ? 'application/octet-stream' : 'application/json' },
      body: binary ? args : JSON.stringify(args === undefined ? {} : args),
    }).then(async (response) => {
      const value = await decode(response);
      if (response.ok) return value;
      throw value;
    });
  };

  Object.defineProperty(window, '__QUARN_INTERNALS__', {
    value: Object.freeze({ invoke }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
