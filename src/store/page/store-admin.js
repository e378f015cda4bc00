// DremmoNativeShell.storeAdmin: the page's view of the store registry (list, delete by scope, delete everything).
// After a deletion, forget(scope, dbId) (no arguments after deleteAll) lets the store transport drop what it holds
// of the deleted stores; a deletion that fails may still have removed some stores, so it forgets them too.

function storeAdminMember(forget) {
  const deleting = (header, done) => callFrame("store_call", header).finally(done).then((reply) => reply.header);
  return {
    list: () => callFrame("store_call", { op: "list" }).then((reply) => reply.header),
    deleteStores: (request) => {
      const { scope, dbId } = request || {};
      if (typeof scope !== "string" || scope === "") return Promise.reject(new Error("deleteStores needs a scope"));
      return deleting({ op: "deleteStores", scope, dbId }, () => forget(scope, dbId));
    },
    deleteAll: () => deleting({ op: "deleteAll" }, () => forget()),
  };
}
