// stores_read.cpp — the per-store operations that only read.
//
// Rows come in whatever order SQLite returns them, except for `scanMetadataJson`, which pages through the entries
// by (receipt_order, id). Id lists go to SQLite in IN lists of at most 500 parameters, one cached statement per
// list length; an id given twice in different chunks can therefore come back twice, and ids without an entry
// (or, for `getEntryRows`, without a content row) are simply absent. Contents travel in the reply body, never in
// the JSON header: `getEntryRows` lays them end to end and gives each one's `length` in the header, in the same
// order. The connection is the one the page writes through, so a read inside an open transaction sees its
// changes. Runs on the blocking pool under the store connection's lock.

#include "store/stores_ops.h"

#include <algorithm>
#include <initializer_list>

namespace store {
namespace {

constexpr std::size_t chunk_size = 500;
constexpr std::int64_t default_scan_limit = 100;
// What `getEntryRows` reserves up front at most: its reply rows, and the bytes of its body.
constexpr std::size_t reserved_rows = 1 << 16;
constexpr std::size_t reserved_body = std::size_t{64} << 20;

Result<Reply> reply(Value header) { return Reply{std::move(header), std::string()}; }

// A statement without parameters, prepared for this one use, whose first row's column 0 is the answer.
Result<Reply> count(Connection& connection, std::string_view sql) {
    auto stmt = connection.prepare(sql);
    if (!stmt) return common::fail(stmt.error());
    auto row = stmt->step();
    if (!row) return common::fail(row.error());
    return reply(Value(*row ? stmt->column_int(0) : std::int64_t{0}));
}

// Column 0 of every row, as text.
Result<Value> strings(Connection& connection, std::string_view sql, std::initializer_list<std::string_view> params) {
    auto stmt = connection.cached(sql);
    if (!stmt) return common::fail(stmt.error());
    int index = 1;
    for (auto param : params) {
        auto bound = stmt->bind_text(index++, param);
        if (!bound) return common::fail(bound.error());
    }
    Value out = Value::array();
    for (;;) {
        auto row = stmt->step();
        if (!row) return common::fail(row.error());
        if (!*row) return out;
        auto text = stmt->column_text(0);
        if (!text) return common::fail(text.error());
        out.push_back(std::move(text).value());
    }
}

// The first row's column 0 as text, or null.
Result<Reply> first_text(Connection& connection, std::string_view sql, std::string_view param) {
    auto stmt = connection.cached(sql);
    if (!stmt) return common::fail(stmt.error());
    auto bound = stmt->bind_text(1, param);
    if (!bound) return common::fail(bound.error());
    auto row = stmt->step();
    if (!row) return common::fail(row.error());
    if (!*row) return reply(nullptr);
    auto text = stmt->column_text(0);
    if (!text) return common::fail(text.error());
    return reply(std::move(text).value());
}

// Runs `prefix` + "?,?,...)" over the ids in chunks, handing each row to `on_row`.
template <class OnRow>
Result<void> chunked(Connection& connection, std::string_view prefix, const std::vector<std::string_view>& ids,
                     OnRow&& on_row) {
    for (std::size_t start = 0; start < ids.size(); start += chunk_size) {
        std::size_t n = std::min(chunk_size, ids.size() - start);
        auto stmt = connection.cached(std::string(prefix) + placeholders(n) + ")");
        if (!stmt) return common::fail(stmt.error());
        if (static_cast<std::size_t>(stmt->parameter_count()) != n) {
            return common::fail("Wrong number of parameters passed to query. Got " + std::to_string(n) + ", needed " +
                                std::to_string(stmt->parameter_count()));
        }
        for (std::size_t i = 0; i < n; ++i) {
            auto bound = stmt->bind_text(static_cast<int>(i + 1), ids[start + i]);
            if (!bound) return common::fail(bound.error());
        }
        for (;;) {
            auto row = stmt->step();
            if (!row) return common::fail(row.error());
            if (!*row) break;
            auto taken = on_row(*stmt);
            if (!taken) return taken;
        }
    }
    return {};
}

Result<Reply> get_meta(Connection& connection, const Value& header, std::string_view) {
    auto key = str_arg(header, "key");
    if (!key) return common::fail(key.error());
    return first_text(connection, "SELECT value FROM store_meta WHERE key = ?", *key);
}

Result<Reply> has_entry(Connection& connection, const Value& header, std::string_view) {
    auto id = str_arg(header, "id");
    if (!id) return common::fail(id.error());
    auto stmt = connection.cached("SELECT 1 FROM entries WHERE id = ?");
    if (!stmt) return common::fail(stmt.error());
    auto bound = stmt->bind_text(1, *id);
    if (!bound) return common::fail(bound.error());
    auto row = stmt->step();
    if (!row) return common::fail(row.error());
    return reply(*row);
}

Result<Reply> has_entries(Connection& connection, const Value& header, std::string_view) {
    auto ids = ids_arg(header);
    if (!ids) return common::fail(ids.error());
    Value found = Value::array();
    auto done = chunked(connection, "SELECT id FROM entries WHERE id IN (", *ids, [&](Statement& row) -> Result<void> {
        auto id = row.column_text(0);
        if (!id) return common::fail(id.error());
        found.push_back(std::move(id).value());
        return {};
    });
    if (!done) return common::fail(done.error());
    return reply(std::move(found));
}

Result<Reply> get_all_ids(Connection& connection, const Value&, std::string_view) {
    auto ids = strings(connection, "SELECT id FROM entries", {});
    if (!ids) return common::fail(ids.error());
    return reply(std::move(ids).value());
}

Result<Reply> get_entry_row(Connection& connection, const Value& header, std::string_view) {
    auto id = str_arg(header, "id");
    if (!id) return common::fail(id.error());
    auto stmt = connection.cached(
        "SELECT e.metadata_json, c.bytes FROM entries e JOIN content c ON c.content_hash = e.content_hash "
        "WHERE e.id = ?");
    if (!stmt) return common::fail(stmt.error());
    auto bound = stmt->bind_text(1, *id);
    if (!bound) return common::fail(bound.error());
    auto row = stmt->step();
    if (!row) return common::fail(row.error());
    if (!*row) return reply(nullptr);
    auto meta = stmt->column_text(0);
    if (!meta) return common::fail(meta.error());
    auto bytes = stmt->column_blob(1);
    if (!bytes) return common::fail(bytes.error());
    Value out = Value::object();
    out["metaJson"] = std::move(meta).value();
    return Reply{std::move(out), std::string(*bytes)};
}

Result<Reply> get_entry_rows(Connection& connection, const Value& header, std::string_view) {
    auto ids = ids_arg(header);
    if (!ids) return common::fail(ids.error());
    Value rows = Value::array();
    auto& list = rows.get_ref<Value::array_t&>();
    list.reserve(std::min(ids->size(), reserved_rows));
    std::string body;
    auto done = chunked(connection,
                        "SELECT e.id, e.metadata_json, c.bytes FROM entries e JOIN content c ON c.content_hash = "
                        "e.content_hash WHERE e.id IN (",
                        *ids, [&](Statement& row) -> Result<void> {
                            auto id = row.column_text(0);
                            if (!id) return common::fail(id.error());
                            auto meta = row.column_text(1);
                            if (!meta) return common::fail(meta.error());
                            auto bytes = row.column_blob(2);
                            if (!bytes) return common::fail(bytes.error());
                            // Room for as many more contents of this size, within a bound the ids cannot raise.
                            if (list.empty()) body.reserve(std::min(bytes->size() * ids->size(), reserved_body));
                            Value out = Value::object();
                            auto& members = out.get_ref<Value::object_t&>();
                            members.reserve(3);
                            members.emplace_back("id", std::move(id).value());
                            members.emplace_back("metaJson", std::move(meta).value());
                            members.emplace_back("length", static_cast<std::uint64_t>(bytes->size()));
                            list.push_back(std::move(out));
                            body += *bytes;
                            return {};
                        });
    if (!done) return common::fail(done.error());
    return Reply{std::move(rows), std::move(body)};
}

Result<Reply> get_metadata_json(Connection& connection, const Value& header, std::string_view) {
    auto id = str_arg(header, "id");
    if (!id) return common::fail(id.error());
    return first_text(connection, "SELECT metadata_json FROM entries WHERE id = ?", *id);
}

Result<Reply> get_all_metadata_json(Connection& connection, const Value&, std::string_view) {
    auto texts = strings(connection, "SELECT metadata_json FROM entries", {});
    if (!texts) return common::fail(texts.error());
    return reply(std::move(texts).value());
}

Result<Reply> get_metadata_json_by_doc(Connection& connection, const Value& header, std::string_view) {
    auto doc = str_arg(header, "docId");
    if (!doc) return common::fail(doc.error());
    auto texts = strings(connection, "SELECT metadata_json FROM entries WHERE doc_id = ?", {*doc});
    if (!texts) return common::fail(texts.error());
    return reply(std::move(texts).value());
}

Result<Reply> scan_metadata_json(Connection& connection, const Value& header, std::string_view) {
    // A negative limit goes to SQLite as it is, which then sets none.
    std::int64_t limit = int_arg(header, "limit").value_or(default_scan_limit);
    auto cursor_order = int_arg(header, "cursorReceiptOrder");
    const Value* cursor_id = member(header, "cursorId");
    bool paged = cursor_order && cursor_id && cursor_id->is_string();
    auto stmt = connection.cached(paged ? "SELECT metadata_json FROM entries WHERE receipt_order > ? OR "
                                          "(receipt_order = ? AND id > ?) ORDER BY receipt_order ASC, id ASC LIMIT ?"
                                        : "SELECT metadata_json FROM entries ORDER BY receipt_order ASC, id ASC "
                                          "LIMIT ?");
    if (!stmt) return common::fail(stmt.error());
    // Left to right, as a braced list is evaluated; the first failure is the one reported.
    auto binds = paged ? std::vector<Result<void>>{stmt->bind_int(1, *cursor_order), stmt->bind_int(2, *cursor_order),
                                                   stmt->bind_text(3, cursor_id->get_ref<const std::string&>()),
                                                   stmt->bind_int(4, limit)}
                       : std::vector<Result<void>>{stmt->bind_int(1, limit)};
    for (const auto& bound : binds) {
        if (!bound) return common::fail(bound.error());
    }
    Value out = Value::array();
    for (;;) {
        auto row = stmt->step();
        if (!row) return common::fail(row.error());
        if (!*row) return reply(std::move(out));
        auto text = stmt->column_text(0);
        if (!text) return common::fail(text.error());
        out.push_back(std::move(text).value());
    }
}

Result<Reply> get_content(Connection& connection, const Value& header, std::string_view) {
    auto hash = str_arg(header, "hash");
    if (!hash) return common::fail(hash.error());
    auto stmt = connection.cached("SELECT bytes, ref_count FROM content WHERE content_hash = ?");
    if (!stmt) return common::fail(stmt.error());
    auto bound = stmt->bind_text(1, *hash);
    if (!bound) return common::fail(bound.error());
    auto row = stmt->step();
    if (!row) return common::fail(row.error());
    if (!*row) return reply(nullptr);
    auto bytes = stmt->column_blob(0);
    if (!bytes) return common::fail(bytes.error());
    Value out = Value::object();
    out["refCount"] = stmt->column_int(1);
    return Reply{std::move(out), std::string(*bytes)};
}

Result<Reply> count_entries(Connection& connection, const Value&, std::string_view) {
    return count(connection, "SELECT COUNT(*) FROM entries");
}

Result<Reply> count_content(Connection& connection, const Value&, std::string_view) {
    return count(connection, "SELECT COUNT(*) FROM content");
}

Result<Reply> count_docs(Connection& connection, const Value&, std::string_view) {
    return count(connection, "SELECT COUNT(DISTINCT doc_id) FROM entries");
}

const OpEntry reads[] = {
    {"getMeta", get_meta},
    {"hasEntry", has_entry},
    {"hasEntries", has_entries},
    {"getAllIds", get_all_ids},
    {"getEntryRow", get_entry_row},
    {"getEntryRows", get_entry_rows},
    {"getMetadataJson", get_metadata_json},
    {"getAllMetadataJson", get_all_metadata_json},
    {"getMetadataJsonByDoc", get_metadata_json_by_doc},
    {"scanMetadataJson", scan_metadata_json},
    {"getContent", get_content},
    {"countEntries", count_entries},
    {"countContent", count_content},
    {"countDocs", count_docs},
};

}  // namespace

std::span<const OpEntry> read_ops() { return reads; }

}  // namespace store
