// DremmoNativeShell.exchangeFolder: each identity's exchange folder, picked by the user.

function exchangeFolderMember() {
  const nothing = () => undefined;
  return Object.freeze({
    pick: (identityId) => callShell("exchange_pick", { identityId }),
    get: (identityId) => callShell("exchange_get", { identityId }),
    list: (identityId) => callShell("exchange_list", { identityId }),
    forget: (identityId) => callShell("exchange_forget", { identityId }).then(nothing),
    read: (identityId, path) => callFrame("exchange_read", { identityId, path })
      .then((r) => ({ name: r.header.name, bytes: r.bytes })),
    write: (identityId, path, bytes) => callFrame("exchange_write", { identityId, path }, [bytes]).then(nothing),
    remove: (identityId, path) => callShell("exchange_remove", { identityId, path }).then(nothing),
  });
}
