// stores_write.cpp — write batches, the page's transactions, clearing, deleting entries and reclaiming pages.
//
// A batch is the header's `writes`: an array of objects whose `op` is one of setMeta, insertEntry,
// updateEntryMeta, putContent, updateContentRef, deleteContent, with the content bytes in the request body
// addressed by `offset` and `length`. The whole array is read before anything is written, so a batch that cannot
// be read changes nothing. The content table counts its holders in `ref_count`: insertEntry adds one for a new
// entry (storing the bytes only when the hash is new), deleteEntries takes one away per deleted entry and drops
// the row at zero, and the page may set a count outright.
//
// `commit` ends the transaction that `begin` opened and refuses to run when none is open: the page always
// brackets its transactions, so a missing one means it was ended under the page's feet (by `reset`, or by another
// `begin`), and committing the last batch alone would report a half transaction as stored.
//
// Runs on the blocking pool under the store connection's lock.

#include "store/stores_ops.h"

#include "common/log.h"

#include <cmath>
#include <variant>

namespace store {
namespace {

using common::json::Object;

const auto& log() {
    static auto logger = logging::target("tolvo_desktop_lib::store");
    return logger;
}

constexpr std::int64_t reclaim_threshold = 256;
// Below this a whole-number double is exact, so it can be stored as the integer it is.
constexpr double integer_limit = 9e15;

// The texts of a write are views of the request header, which outlives the batch.
struct SetMeta {
    std::string_view key, value;
};
struct InsertEntry {
    std::string_view id, meta_json;
    std::uint64_t offset = 0, length = 0;
    std::string_view content_hash, doc_id, entry_type;
    double created_at = 0;
    std::int64_t receipt_order = 0;
};
struct UpdateEntryMeta {
    std::string_view id, meta_json;
    std::int64_t receipt_order = 0;
};
struct PutContent {
    std::string_view hash;
    std::uint64_t offset = 0, length = 0;
    std::int64_t ref_count = 0;
};
struct UpdateContentRef {
    std::string_view hash;
    std::int64_t ref_count = 0;
};
struct DeleteContent {
    std::string_view hash;
};
using Write = std::variant<SetMeta, InsertEntry, UpdateEntryMeta, PutContent, UpdateContentRef, DeleteContent>;

// Reads fields in the order given and keeps the first failure.
struct Fields {
    const Object& object;
    std::string error;

    template <class T>
    Fields& operator()(std::string_view key, T& out) {
        if (!error.empty()) return *this;
        auto value = object.required<T>(key);
        if (value) {
            out = std::move(value).value();
        } else {
            error = value.error();
        }
        return *this;
    }
};

Result<Write> read_write(const Value& value) {
    auto object = Object::of(value, "internally tagged enum Write");
    if (!object) return common::fail(object.error());
    auto op = object->required<std::string_view>("op");
    if (!op) return common::fail(op.error());
    Fields f{*object, {}};
    Write write;
    if (*op == "setMeta") {
        SetMeta w;
        f("key", w.key)("value", w.value);
        write = std::move(w);
    } else if (*op == "insertEntry") {
        InsertEntry w;
        f("id", w.id)("metaJson", w.meta_json)("offset", w.offset)("length", w.length)("contentHash", w.content_hash)(
            "docId", w.doc_id)("entryType", w.entry_type)("createdAt", w.created_at)("receiptOrder", w.receipt_order);
        write = std::move(w);
    } else if (*op == "updateEntryMeta") {
        UpdateEntryMeta w;
        f("id", w.id)("metaJson", w.meta_json)("receiptOrder", w.receipt_order);
        write = std::move(w);
    } else if (*op == "putContent") {
        PutContent w;
        f("hash", w.hash)("offset", w.offset)("length", w.length)("refCount", w.ref_count);
        write = std::move(w);
    } else if (*op == "updateContentRef") {
        UpdateContentRef w;
        f("hash", w.hash)("refCount", w.ref_count);
        write = std::move(w);
    } else if (*op == "deleteContent") {
        DeleteContent w;
        f("hash", w.hash);
        write = std::move(w);
    } else {
        return common::fail("unknown variant `" + std::string(*op) +
                            "`, expected one of `setMeta`, `insertEntry`, `updateEntryMeta`, `putContent`, "
                            "`updateContentRef`, `deleteContent`");
    }
    if (!f.error.empty()) return common::fail(f.error);
    return write;
}

Result<std::vector<Write>> read_batch(const Value& header) {
    const Value* writes = member(header, "writes");
    if (!writes) return std::vector<Write>();
    if (!writes->is_array()) return common::fail(common::json::detail::invalid_type(*writes, "a sequence"));
    std::vector<Write> batch;
    batch.reserve(writes->size());
    for (const auto& value : *writes) {
        auto write = read_write(value);
        if (!write) return common::fail(write.error());
        batch.push_back(std::move(write).value());
    }
    return batch;
}

Result<std::string_view> byte_range(std::string_view body, std::uint64_t offset, std::uint64_t length) {
    // Written so that offset + length cannot overflow.
    if (length > body.size() || offset > body.size() - length) {
        return common::fail("store frame: byte range out of bounds");
    }
    return body.substr(offset, length);
}

// Prepares (from the cache), binds each value in turn and runs one statement.
struct Run {
    Connection& connection;

    template <class... Params>
    Result<void> operator()(std::string_view sql, const Params&... params) {
        auto stmt = connection.cached(sql);
        if (!stmt) return common::fail(stmt.error());
        int index = 0;
        Result<void> bound;
        // Stops binding at the first failure.
        ((bound.ok() && (bound = bind(*stmt, ++index, params)).ok()), ...);
        if (!bound) return bound;
        return stmt->run();
    }

    static Result<void> bind(Statement& stmt, int index, std::string_view text) { return stmt.bind_text(index, text); }
    static Result<void> bind(Statement& stmt, int index, const std::string& text) {
        return stmt.bind_text(index, text);
    }
    static Result<void> bind(Statement& stmt, int index, std::int64_t value) { return stmt.bind_int(index, value); }
    struct Blob {
        std::string_view bytes;
    };
    static Result<void> bind(Statement& stmt, int index, Blob blob) { return stmt.bind_blob(index, blob.bytes); }
    struct Number {
        double value;
    };
    static Result<void> bind(Statement& stmt, int index, Number n) {
        if (std::trunc(n.value) == n.value && std::fabs(n.value) < integer_limit) {
            return stmt.bind_int(index, static_cast<std::int64_t>(n.value));
        }
        return stmt.bind_double(index, n.value);
    }
};

Result<void> apply(Connection& connection, const Write& write, std::string_view body) {
    Run run{connection};
    if (auto* w = std::get_if<SetMeta>(&write)) {
        return run(
            "INSERT INTO store_meta(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = "
            "excluded.value",
            w->key, w->value);
    }
    if (auto* w = std::get_if<InsertEntry>(&write)) {
        auto inserted =
            run("INSERT OR IGNORE INTO entries(id, doc_id, entry_type, created_at, content_hash, "
                "receipt_order, metadata_json) VALUES(?, ?, ?, ?, ?, ?, ?)",
                w->id, w->doc_id, w->entry_type, Run::Number{w->created_at}, w->content_hash, w->receipt_order,
                w->meta_json);
        if (!inserted) return inserted;
        // An existing entry keeps its content and counts; its bytes are not even looked at.
        if (connection.changes() == 0) return {};
        auto counted = run("UPDATE content SET ref_count = ref_count + 1 WHERE content_hash = ?", w->content_hash);
        if (!counted) return counted;
        if (connection.changes() != 0) return {};
        auto bytes = byte_range(body, w->offset, w->length);
        if (!bytes) return common::fail(bytes.error());
        return run("INSERT INTO content(content_hash, bytes, ref_count) VALUES(?, ?, 1)", w->content_hash,
                   Run::Blob{*bytes});
    }
    if (auto* w = std::get_if<UpdateEntryMeta>(&write)) {
        return run("UPDATE entries SET metadata_json = ?, receipt_order = ? WHERE id = ?", w->meta_json,
                   w->receipt_order, w->id);
    }
    if (auto* w = std::get_if<PutContent>(&write)) {
        auto bytes = byte_range(body, w->offset, w->length);
        if (!bytes) return common::fail(bytes.error());
        return run("INSERT INTO content(content_hash, bytes, ref_count) VALUES(?, ?, ?)", w->hash, Run::Blob{*bytes},
                   w->ref_count);
    }
    if (auto* w = std::get_if<UpdateContentRef>(&write)) {
        return run("UPDATE content SET ref_count = ? WHERE content_hash = ?", w->ref_count, w->hash);
    }
    const auto& w = std::get<DeleteContent>(write);
    return run("DELETE FROM content WHERE content_hash = ?", w.hash);
}

Result<Reply> null_reply() { return Reply{nullptr, std::string()}; }

Result<Reply> reply_of(const Result<void>& done) {
    if (!done) return common::fail(done.error());
    return null_reply();
}

Result<Reply> begin(Connection& connection, const Value&, std::string_view) {
    if (!connection.autocommit()) {
        log()->warn("store transaction still open, rolling it back");
        auto rolled = connection.exec("ROLLBACK");
        if (!rolled) return common::fail(rolled.error());
    }
    return reply_of(connection.exec("BEGIN IMMEDIATE"));
}

Result<Reply> write(Connection& connection, const Value& header, std::string_view body) {
    return reply_of(in_transaction(connection, [&] { return apply_writes(connection, header, body); }));
}

Result<Reply> commit(Connection& connection, const Value& header, std::string_view body) {
    if (connection.autocommit()) return common::fail("store call: commit without begin");
    auto applied = apply_writes(connection, header, body);
    if (!applied) {
        (void)connection.exec("ROLLBACK");
        return common::fail(applied.error());
    }
    return reply_of(connection.exec("COMMIT"));
}

Result<Reply> rollback(Connection& connection, const Value&, std::string_view) {
    if (connection.autocommit()) return null_reply();
    return reply_of(connection.exec("ROLLBACK"));
}

Result<Reply> clear_all(Connection& connection, const Value&, std::string_view) {
    return reply_of(connection.exec("DELETE FROM entries; DELETE FROM content; DELETE FROM store_meta;"));
}

Result<Reply> delete_entries(Connection& connection, const Value& header, std::string_view) {
    auto ids = ids_arg(header);
    if (!ids) return common::fail(ids.error());
    std::int64_t deleted = 0;
    auto done = in_transaction(connection, [&]() -> Result<void> {
        Run run{connection};
        for (const auto& id : *ids) {
            std::string hash;
            {
                auto stmt = connection.cached("SELECT content_hash FROM entries WHERE id = ?");
                if (!stmt) return common::fail(stmt.error());
                auto bound = stmt->bind_text(1, id);
                if (!bound) return bound;
                auto row = stmt->step();
                if (!row) return common::fail(row.error());
                if (!*row) continue;
                auto text = stmt->column_text(0);
                if (!text) return common::fail(text.error());
                hash = std::move(text).value();
            }
            auto removed = run("DELETE FROM entries WHERE id = ?", id);
            if (!removed) return removed;
            auto released = run("UPDATE content SET ref_count = ref_count - 1 WHERE content_hash = ?", hash);
            if (!released) return released;
            auto dropped = run("DELETE FROM content WHERE content_hash = ? AND ref_count <= 0", hash);
            if (!dropped) return dropped;
            ++deleted;
        }
        return {};
    });
    if (!done) return common::fail(done.error());
    return Reply{Value(deleted), std::string()};
}

const OpEntry writes[] = {
    {"begin", begin},       {"write", write},        {"commit", commit},
    {"rollback", rollback}, {"clearAll", clear_all}, {"deleteEntries", delete_entries},
};

}  // namespace

std::span<const OpEntry> write_ops() { return writes; }

Result<void> apply_writes(Connection& connection, const Value& header, std::string_view body) {
    auto batch = read_batch(header);
    if (!batch) return common::fail(batch.error());
    for (const auto& w : *batch) {
        auto applied = apply(connection, w, body);
        if (!applied) return applied;
    }
    return {};
}

Result<void> in_transaction(Connection& connection, const std::function<Result<void>()>& work) {
    if (!connection.autocommit()) return work();
    auto begun = connection.exec("BEGIN IMMEDIATE");
    if (!begun) return begun;
    auto done = work();
    if (!done) {
        (void)connection.exec("ROLLBACK");
        return done;
    }
    auto committed = connection.exec("COMMIT");
    // A COMMIT that fails can leave the transaction open, and nobody else knows of it: every later write would
    // run inside it, answer success and be undone by the next `begin` or `reset`.
    if (!committed && !connection.autocommit()) (void)connection.exec("ROLLBACK");
    return committed;
}

void reclaim_free_pages(Connection& connection) {
    std::int64_t free_pages = 0;
    {
        auto stmt = connection.cached("PRAGMA freelist_count");
        Result<bool> row = stmt ? stmt->step() : Result<bool>(common::fail(stmt.error()));
        if (!row) {
            log()->warn("store freelist_count failed: {}", row.error());
            return;
        }
        if (*row) free_pages = stmt->column_int(0);
    }
    if (free_pages < reclaim_threshold) return;
    auto stmt = connection.cached("PRAGMA incremental_vacuum");
    auto done = stmt ? stmt->run() : Result<void>(common::fail(stmt.error()));
    if (!done) log()->warn("store incremental_vacuum failed: {}", done.error());
}

}  // namespace store
