// stores.h — the page's SQLite stores: the registry, the cache of open store connections and `store_call`.
//
// The store folder ("SQLite" in the application data folder) holds the registry "tolvo-stores.db", whose one
// table `stores` (id INTEGER PRIMARY KEY AUTOINCREMENT, scope, db_id, kind, UNIQUE(scope, db_id, kind)) maps each
// identity of three strings to a store id, and one database "tolvo-store-{id}.db" per store (tables store_meta,
// entries, content), each with its "-wal" and "-shm" files. AUTOINCREMENT keeps an id from ever being given out
// twice, so a store that is opened again after its removal starts empty under a new id. File names are built from
// the numeric id only; nothing the page sends becomes part of a path or of SQL text.
//
// Locks: the registry slot, the connection cache and one lock per store connection. They are taken only in the
// orders cache → registry and cache → store connection; nothing waits for the cache while holding another.
// Calls on one store run one at a time under its lock, calls on different stores in parallel.
//
// A store that is being removed is marked in the cache until its registry row is gone: lookups of its id wait for
// that and then find it unregistered, and an operation that already held the connection finds it retired under the
// lock, so nothing re-creates the deleted file or writes into it and reports success.
//
// Everything runs on the blocking pool, several calls at a time; `Stores` itself is safe to share between threads.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "store/stores_connection.h"
#include "store/stores_lock.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace store {

// One open store database, shared between the cache and the operations running on it; closed when the last holder
// lets go, or at once when its store is removed.
class StoreConnection {
public:
    class Held {
    public:
        Connection& connection() { return *connection_; }

    private:
        friend class StoreConnection;
        Held(Lock::Guard guard, Connection& connection) : guard_(std::move(guard)), connection_(&connection) {}
        Lock::Guard guard_;
        Connection* connection_;
    };

    StoreConnection(std::int64_t id, Connection connection) : id_(id), connection_(std::move(connection)) {}

    std::int64_t id() const { return id_; }
    // Exclusive use for one operation. Fails with "poisoned lock: another task failed inside", or with
    // "store {id} is not registered" once the store has been removed.
    Result<Held> hold();
    bool retired() const { return retired_.load(); }

private:
    friend class Stores;
    // With the lock held by the caller: closes the database before its files are deleted.
    void retire(Held& held);

    std::int64_t id_;
    Lock lock_;
    Connection connection_;
    std::atomic<bool> retired_{false};
};

class Stores {
public:
    // Touches no file: the folder and the registry are made by the first operation that needs them.
    explicit Stores(std::filesystem::path folder);
    Stores(const Stores&) = delete;
    Stores& operator=(const Stores&) = delete;

    // One request of `store_call`: its JSON header (outside input) and body. Answers the reply header and body.
    Result<std::pair<common::json::Value, std::string>> call(const common::json::Value& header, std::string_view body);

    // Runs `work(Connection&)`, which returns a Result, on the registry connection under the registry lock,
    // opening the registry first if needed.
    template <class Work>
    auto with_registry(Work&& work) -> std::invoke_result_t<Work&, Connection&> {
        auto held = hold_registry();
        if (!held) return common::fail(held.error());
        return work(*held->connection);
    }

    // The connection of a registered store, opened and cached on first use; "store {id} is not registered".
    Result<std::shared_ptr<StoreConnection>> connection(std::int64_t id);
    // Closes and deletes the stores one after the other; the number of ids given, or the first error.
    Result<std::size_t> remove(const std::vector<std::int64_t>& ids);
    // The registered stores in ascending id order: {scope, dbId, kind, bytes}.
    Result<common::json::Value> list();

    const std::filesystem::path& folder() const { return folder_; }

private:
    struct RegistryHold {
        Lock::Guard guard;
        Connection* connection;
    };
    Result<RegistryHold> hold_registry();
    // Null when the registry does not hold the id.
    Result<std::shared_ptr<StoreConnection>> lookup(std::int64_t id);
    Result<std::pair<common::json::Value, std::string>> dispatch(const common::json::Value& header,
                                                                 std::string_view body);
    Result<std::pair<common::json::Value, std::string>> per_store(std::int64_t id, std::string_view op,
                                                                  const common::json::Value& header,
                                                                  std::string_view body);
    Result<std::int64_t> open(const common::json::Value& header);
    Result<void> reset();
    Result<std::size_t> delete_stores(const common::json::Value& header);
    Result<std::size_t> delete_all();
    std::filesystem::path store_file(std::int64_t id) const;

    const std::filesystem::path folder_;

    Lock registry_lock_;
    std::optional<Connection> registry_;  // under registry_lock_

    Lock cache_lock_;
    std::map<std::int64_t, std::shared_ptr<StoreConnection>> cache_;  // under cache_lock_
    std::set<std::int64_t> removing_;                                 // under cache_lock_
    std::condition_variable removal_done_;                            // waits on cache_lock_
};

}  // namespace store
