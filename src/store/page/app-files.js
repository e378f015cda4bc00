// DremmoNativeShell.appFiles: the private file area, one app_files_call frame an operation.

function appFilesMember() {
  const files = (header, parts) => callFrame("app_files_call", header, parts);
  const nothing = () => undefined;
  return Object.freeze({
    create: (path, size) => files({ op: "create", path, size }).then(nothing),
    writeAt: (path, bytes, at) => files({ op: "write", path, at }, [bytes]).then(nothing),
    finish: (path) => files({ op: "finish", path }).then(nothing),
    abort: (path) => files({ op: "abort", path }).then(nothing),
    readAt: (path, offset, length) => files({ op: "read", path, offset, length }).then((r) => r.bytes.slice()),
    size: (path) => files({ op: "size", path }).then((r) => r.header),
    remove: (path) => files({ op: "remove", path }).then(nothing),
    list: (dir) => files({ op: "list", dir }).then((r) => r.header === null ? [] : r.header),
    removeDir: (dir) => files({ op: "removeDir", dir }).then(nothing),
    free: () => files({ op: "free" }).then((r) => r.header),
  });
}
