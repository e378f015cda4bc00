// DremmoNativeShell.netSockets: TCP sockets for the page's mail protocols, with implicit TLS or STARTTLS. The page
// keeps no state of its own here, sets no time-outs and never retries; every refusal reaches the caller unchanged.

function netSocketsMember() {
  const nothing = () => undefined;
  return Object.freeze({
    connect: (options) => callShell("net_socket_connect", {
      request: { host: String(options.host), port: Number(options.port), tls: Boolean(options.tls) },
    }),
    // First byte 1: the bytes read follow (a copy is handed out); anything else: the stream has ended.
    read: (id) => callShell("net_socket_read", { id }).then((reply) => {
      const bytes = replyBytes(reply);
      return bytes[0] === 1 ? bytes.slice(1) : null;
    }),
    write: (id, bytes) => callFrame("net_socket_write", { id }, [bytes]).then(nothing),
    startTls: (id) => callShell("net_socket_starttls", { id }).then(nothing),
    close: (id) => callShell("net_socket_close", { id }).then(nothing),
  });
}
