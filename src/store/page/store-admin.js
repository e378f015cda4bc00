// DremmoNativeShell.storeAdmin: the page's view of the store registry (list, delete by scope, delete everything).

function storeAdminMember() {
  return {
    list: () => callFrame("store_call", { op: "list" }).then((reply) => reply.header),
    deleteStores: (request) => {
      const { scope, dbId } = request || {};
      if (typeof scope !== "string" || scope === "") return Promise.reject(new Error("deleteStores needs a scope"));
      return callFrame("store_call", { op: "deleteStores", scope, dbId }).then((reply) => reply.header);
    },
    deleteAll: () => callFrame("store_call", { op: "deleteAll" }).then((reply) => reply.header),
  };
}
