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

  const decode = async (response) => {
    const type = response.headers.get('Content-Type') || '';
    if (type.startsWith('application/octet-stream')) return response.arrayBuffer();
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
