// stores.cpp — the store registry, the connection cache, removal and the dispatcher of `store_call`.
//
// The registry connection is opened by the first operation that needs it (creating the store folder) and kept for
// the life of the program; a failure leaves the slot empty and the next operation tries again. A store connection
// is opened, and its schema script run, under the cache lock, so openings are serialised with each other and with
// every lookup; it then stays cached until its store is removed. Registry statements are prepared afresh; they run
// rarely and would only crowd the statement cache.
//
// Runs on the blocking pool, several calls at a time.

#include "store/stores.h"

#include "common/log.h"
#include "store/stores_ops.h"

#include <exception>
#include <initializer_list>
#include <system_error>

namespace store {
namespace {

const auto& log() {
    static auto logger = logging::target("tolvo_desktop_lib::store");
    return logger;
}

constexpr const char* registry_schema =
    "CREATE TABLE IF NOT EXISTS stores (id INTEGER PRIMARY KEY AUTOINCREMENT, scope TEXT NOT NULL, db_id TEXT NOT "
    "NULL, kind TEXT NOT NULL, UNIQUE(scope, db_id, kind));";

constexpr const char* store_schema =
    "CREATE TABLE IF NOT EXISTS store_meta (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS entries (id TEXT PRIMARY KEY NOT NULL, doc_id TEXT NOT NULL, entry_type TEXT NOT "
    "NULL, created_at INTEGER NOT NULL, content_hash TEXT NOT NULL, receipt_order INTEGER NOT NULL, metadata_json "
    "TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_entries_doc ON entries(doc_id);"
    "CREATE INDEX IF NOT EXISTS idx_entries_scan ON entries(receipt_order, id);"
    "CREATE INDEX IF NOT EXISTS idx_entries_type_created ON entries(entry_type, created_at);"
    "CREATE TABLE IF NOT EXISTS content (content_hash TEXT PRIMARY KEY NOT NULL, bytes BLOB NOT NULL, ref_count "
    "INTEGER NOT NULL);";

std::string not_registered(std::int64_t id) { return "store " + std::to_string(id) + " is not registered"; }

// Runs a registry statement bound with `params` as text and collects column 0 of its rows as integers (none for
// statements that return no rows).
Result<std::vector<std::int64_t>> registry_ids(Connection& registry, std::string_view sql,
                                               std::initializer_list<std::string_view> params) {
    auto stmt = registry.prepare(sql);
    if (!stmt) return common::fail(stmt.error());
    int index = 1;
    for (auto param : params) {
        auto bound = stmt->bind_text(index++, param);
        if (!bound) return common::fail(bound.error());
    }
    std::vector<std::int64_t> ids;
    for (;;) {
        auto row = stmt->step();
        if (!row) return common::fail(row.error());
        if (!*row) return ids;
        ids.push_back(stmt->column_int(0));
    }
}

}  // namespace

Result<StoreConnection::Held> StoreConnection::hold() {
    auto guard = lock_.acquire();
    if (!guard) return common::fail(guard.error());
    if (retired_.load()) return common::fail(not_registered(id_));
    return Held(std::move(guard).value(), connection_);
}

void StoreConnection::retire(Held&) {
    retired_.store(true);
    connection_.close();
}

Stores::Stores(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path Stores::store_file(std::int64_t id) const {
    return folder_ / ("tolvo-store-" + std::to_string(id) + ".db");
}

Result<Stores::RegistryHold> Stores::hold_registry() {
    auto guard = registry_lock_.acquire();
    if (!guard) return common::fail(guard.error());
    if (!registry_) {
        std::error_code ec;
        std::filesystem::create_directories(folder_, ec);
        if (ec) return common::fail(common::err(ec));
        auto opened = open_connection(folder_ / "tolvo-stores.db");
        if (!opened) return common::fail(opened.error());
        auto created = opened->exec(registry_schema);
        if (!created) return common::fail(created.error());
        registry_.emplace(std::move(opened).value());
    }
    return RegistryHold{std::move(guard).value(), &*registry_};
}

Result<std::shared_ptr<StoreConnection>> Stores::lookup(std::int64_t id) {
    auto cache = cache_lock_.acquire();
    if (!cache) return common::fail(cache.error());
    removal_done_.wait(cache->unique(), [&] { return !removing_.contains(id); });
    if (auto found = cache_.find(id); found != cache_.end()) return found->second;

    auto registered = with_registry([&](Connection& registry) -> Result<bool> {
        auto stmt = registry.prepare("SELECT id FROM stores WHERE id = ?");
        if (!stmt) return common::fail(stmt.error());
        auto bound = stmt->bind_int(1, id);
        if (!bound) return common::fail(bound.error());
        return stmt->step();
    });
    if (!registered) return common::fail(registered.error());
    if (!*registered) return std::shared_ptr<StoreConnection>();

    auto opened = open_connection(store_file(id));
    if (!opened) return common::fail(opened.error());
    auto created = opened->exec(store_schema);
    if (!created) return common::fail(created.error());
    auto store = std::make_shared<StoreConnection>(id, std::move(opened).value());
    cache_.emplace(id, store);
    return store;
}

Result<std::shared_ptr<StoreConnection>> Stores::connection(std::int64_t id) {
    auto store = lookup(id);
    if (!store) return store;
    if (!*store) return common::fail(not_registered(id));
    return store;
}

Result<std::size_t> Stores::remove(const std::vector<std::int64_t>& ids) {
    for (std::int64_t id : ids) {
        std::shared_ptr<StoreConnection> store;
        {
            auto cache = cache_lock_.acquire();
            if (!cache) return common::fail(cache.error());
            // Two removals of one id (deleteAll beside deleteStores) take turns.
            removal_done_.wait(cache->unique(), [&] { return !removing_.contains(id); });
            if (auto found = cache_.find(id); found != cache_.end()) {
                store = std::move(found->second);
                cache_.erase(found);
            }
            removing_.insert(id);
        }
        // Whatever happens below, lookups waiting for this id must be let through.
        struct Done {
            Stores& stores;
            std::int64_t id;
            ~Done() {
                auto cache = stores.cache_lock_.acquire_even_if_poisoned();
                stores.removing_.erase(id);
                stores.removal_done_.notify_all();
            }
        } done{*this, id};

        if (store) {
            // Waits for the operation running on it, if any; the ones after it find it retired.
            auto held = store->hold();
            if (!held) return common::fail(held.error());
            store->retire(*held);
        }
        store.reset();

        auto file = store_file(id);
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::error_code ignored;
            std::filesystem::remove(file.string() + suffix, ignored);
        }

        auto deleted = with_registry([&](Connection& registry) -> Result<void> {
            auto stmt = registry.prepare("DELETE FROM stores WHERE id = ?");
            if (!stmt) return common::fail(stmt.error());
            auto bound = stmt->bind_int(1, id);
            if (!bound) return bound;
            return stmt->run();
        });
        if (!deleted) return common::fail(deleted.error());
    }
    return ids.size();
}

Result<common::json::Value> Stores::list() {
    struct Row {
        std::int64_t id;
        std::string scope, db_id, kind;
    };
    auto rows = with_registry([&](Connection& registry) -> Result<std::vector<Row>> {
        auto stmt = registry.prepare("SELECT id, scope, db_id, kind FROM stores ORDER BY id");
        if (!stmt) return common::fail(stmt.error());
        std::vector<Row> out;
        for (;;) {
            auto row = stmt->step();
            if (!row) return common::fail(row.error());
            if (!*row) return out;
            Row r{stmt->column_int(0), {}, {}, {}};
            for (auto [index, text] : {std::pair{1, &r.scope}, std::pair{2, &r.db_id}, std::pair{3, &r.kind}}) {
                auto value = stmt->column_text(index);
                if (!value) return common::fail(value.error());
                *text = std::move(value).value();
            }
            out.push_back(std::move(r));
        }
    });
    if (!rows) return common::fail(rows.error());

    // File sizes are read outside every lock; a file that is missing or unreadable counts 0.
    common::json::Value out = common::json::Value::array();
    for (auto& row : *rows) {
        std::uint64_t bytes = 0;
        auto file = store_file(row.id);
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::error_code ec;
            auto size = std::filesystem::file_size(file.string() + suffix, ec);
            if (!ec) bytes += size;
        }
        common::json::Value store = common::json::Value::object();
        store["scope"] = std::move(row.scope);
        store["dbId"] = std::move(row.db_id);
        store["kind"] = std::move(row.kind);
        store["bytes"] = bytes;
        out.push_back(std::move(store));
    }
    return out;
}

Result<std::int64_t> Stores::open(const common::json::Value& header) {
    auto scope = str_arg(header, "scope");
    if (!scope) return common::fail(scope.error());
    auto db_id = str_arg(header, "dbId");
    if (!db_id) return common::fail(db_id.error());
    auto kind = str_arg(header, "kind");
    if (!kind) return common::fail(kind.error());

    // A removal of this identity's store can run between registering and opening; the registry row is gone once
    // the lookup returns, so registering again gives the identity its new store.
    for (int attempt = 0;; ++attempt) {
        auto id = with_registry([&](Connection& registry) -> Result<std::int64_t> {
            auto inserted = registry_ids(registry, "INSERT OR IGNORE INTO stores (scope, db_id, kind) VALUES (?, ?, ?)",
                                         {*scope, *db_id, *kind});
            if (!inserted) return common::fail(inserted.error());
            auto found = registry_ids(registry, "SELECT id FROM stores WHERE scope = ? AND db_id = ? AND kind = ?",
                                      {*scope, *db_id, *kind});
            if (!found) return common::fail(found.error());
            if (found->empty()) return common::fail("store call: open found no store id");
            return found->front();
        });
        if (!id) return id;
        auto store = lookup(*id);
        if (!store) return common::fail(store.error());
        if (*store) return *id;
        if (attempt > 0) return common::fail(not_registered(*id));
    }
}

Result<void> Stores::reset() {
    auto cache = cache_lock_.acquire();
    if (!cache) return common::fail(cache.error());
    for (auto& [id, store] : cache_) {
        auto held = store->hold();
        if (!held) return common::fail(held.error());
        if (held->connection().autocommit()) continue;
        log()->warn("rolling back a store transaction the previous page left open");
        auto rolled = held->connection().exec("ROLLBACK");
        if (!rolled) return rolled;
    }
    return {};
}

Result<std::size_t> Stores::delete_all() {
    auto ids = with_registry([&](Connection& registry) { return registry_ids(registry, "SELECT id FROM stores", {}); });
    if (!ids) return common::fail(ids.error());
    return remove(*ids);
}

Result<std::size_t> Stores::delete_stores(const common::json::Value& header) {
    auto scope = str_arg(header, "scope");
    if (!scope) return common::fail(scope.error());
    // An absent, non-string or empty dbId means every database of the scope.
    const auto* db_id = member(header, "dbId");
    bool one_db = db_id && db_id->is_string() && !db_id->get_ref<const std::string&>().empty();
    auto ids = with_registry([&](Connection& registry) {
        return one_db ? registry_ids(registry, "SELECT id FROM stores WHERE scope = ? AND db_id = ?",
                                     {*scope, db_id->get_ref<const std::string&>()})
                      : registry_ids(registry, "SELECT id FROM stores WHERE scope = ?", {*scope});
    });
    if (!ids) return common::fail(ids.error());
    return remove(*ids);
}

Result<std::pair<common::json::Value, std::string>> Stores::per_store(std::int64_t id, std::string_view op,
                                                                      const common::json::Value& header,
                                                                      std::string_view body) {
    for (;;) {
        auto store = connection(id);
        if (!store) return common::fail(store.error());
        auto held = (*store)->hold();
        if (!held) {
            // Removed between the lookup and the lock: look again, which waits for the removal to finish.
            if ((*store)->retired()) continue;
            return common::fail(held.error());
        }
        auto& db = held->connection();
        auto reply = store_op(db, op, header, body);
        if (reply && reclaims_after(op) && db.autocommit()) reclaim_free_pages(db);
        return reply;
    }
}

Result<std::pair<common::json::Value, std::string>> Stores::dispatch(const common::json::Value& header,
                                                                     std::string_view body) {
    using common::json::Value;
    const Value* op = member(header, "op");
    if (!op || !op->is_string()) return common::fail("store call: missing op");
    const auto& name = op->get_ref<const std::string&>();
    auto answer = [](auto result) -> Result<std::pair<Value, std::string>> {
        if (!result) return common::fail(result.error());
        return std::pair{Value(*result), std::string()};
    };
    if (name == "open") return answer(open(header));
    if (name == "list") return answer(list());
    if (name == "reset") {
        auto done = reset();
        if (!done) return common::fail(done.error());
        return std::pair{Value(nullptr), std::string()};
    }
    if (name == "deleteAll") return answer(delete_all());
    if (name == "deleteStores") return answer(delete_stores(header));
    auto id = int_arg(header, "store");
    if (!id) return common::fail("store call: missing store");
    return per_store(*id, name, header, body);
}

Result<std::pair<common::json::Value, std::string>> Stores::call(const common::json::Value& header,
                                                                 std::string_view body) {
    // Only allocation failures and library faults can throw here; the lock that was held is then poisoned.
    try {
        return dispatch(header, body);
    } catch (const std::exception& e) {
        return common::fail(common::err(e));
    }
}

}  // namespace store
