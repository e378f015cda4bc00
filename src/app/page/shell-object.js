// The published object DremmoNativeShell: fixed values first, then one member per group of shell commands.
// A member joins here together with the commands behind it.

function buildShellObject() {
  const shell = {
    version: "2",
    platform: "quarn",
    shellVersion: 8,
  };
  shell.storeAdmin = {
    list: () => callFrame("store_call", { op: "list" }).then((reply) => reply.header),
    deleteStores: (request) => {
      const { scope, dbId } = request || {};
      if (typeof scope !== "string" || scope === "") return Promise.reject(new Error("deleteStores needs a scope"));
      return callFrame("store_call", { op: "deleteStores", scope, dbId }).then((reply) => reply.header);
    },
    deleteAll: () => callFrame("store_call", { op: "deleteAll" }).then((reply) => reply.header),
  };
  const files = (header, parts) => callFrame("app_files_call", header, parts);
  const nothing = () => undefined;
  shell.appFiles = Object.freeze({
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
  shell.exchangeFolder = Object.freeze({
    pick: (identityId) => callShell("exchange_pick", { identityId }),
    get: (identityId) => callShell("exchange_get", { identityId }),
    list: (identityId) => callShell("exchange_list", { identityId }),
    forget: (identityId) => callShell("exchange_forget", { identityId }).then(nothing),
    read: (identityId, path) => callFrame("exchange_read", { identityId, path })
      .then((r) => ({ name: r.header.name, bytes: r.bytes })),
    write: (identityId, path, bytes) => callFrame("exchange_write", { identityId, path }, [bytes]).then(nothing),
    remove: (identityId, path) => callShell("exchange_remove", { identityId, path }).then(nothing),
  });
  shell.openExternalUrl = (url) => callShell("open_external_url", { url }).then(() => undefined);
  shell.webUpdates = Object.freeze({
    info: () => callShell("web_updates_info"),
  });
  return shell;
}
