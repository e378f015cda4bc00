// DremmoNativeShell.zelk: the peer-to-peer node. Every method sends one zelk_call frame whose header is the
// method's arguments with "op" written last, so no argument can stand in for it; keys left undefined drop out of
// the JSON text, and the node then uses its defaults.

function zelkMember() {
  const nothing = () => undefined;
  const header = (r) => r.header;
  const zelk = (args, parts) => callFrame("zelk_call", args, parts);
  return Object.freeze({
    bind: (key, options = {}) => zelk({ mdns: options.mdns !== false, op: "bind" }, [key]).then(header),
    ticket: () => zelk({ op: "ticket" }).then((r) => r.header.ticket),
    connect: (peer, alpn) => zelk({ peer: String(peer), alpn, op: "connect" }).then(header),
    listen: (alpn) => zelk({ alpn, op: "listen" }).then(nothing),
    accept: (alpn) => zelk({ alpn, op: "accept" }).then(header),
    unlisten: (alpn) => zelk({ alpn, op: "unlisten" }).then(nothing),
    read: (id) => zelk({ id, op: "read" }).then((r) => (r.header.eof ? null : r.bytes.slice())),
    write: (id, bytes) => zelk({ id, op: "write" }, [bytes]).then(nothing),
    close: (id) => zelk({ id, op: "close" }).then(nothing),
    info: (id) => zelk({ id, op: "info" }).then(header),
    status: () => zelk({ op: "status" }).then(header),
  });
}
