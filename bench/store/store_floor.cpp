// store_floor.cpp — the floor of the store-batch benchmark: the SQLite work of one page batch and its read-back,
// done by a plain program that links only sqlite3.
//
// Usage: bench_store_floor FOLDER ENTRIES SIZE CHUNK REPS. Each repetition opens a new database file in FOLDER with
// the flags, PRAGMAs, busy time-out and schema of a store connection (src/store/stores_connection.cpp and
// stores.cpp), then times two phases: the write, which runs insertEntry's statements (src/store/stores_write.cpp)
// for ENTRIES entries of SIZE content bytes inside one BEGIN IMMEDIATE ... COMMIT, and the read, which runs
// getEntryRows's statement (src/store/stores_read.cpp) over the ids in IN lists of CHUNK and copies every id, meta
// text and content out of SQLite. The entries are the ones the page writes (fixture/bench.js makes them by the same
// rules), built before the clock starts. One untimed repetition comes first. The answer is one JSON line on stdout:
// {"write":[ms...],"read":[ms...],"rows":N,"bytes":N} with the last repetition's row and byte counts.
//
// Statements are prepared once and bound without copies (SQLITE_STATIC): the least any program must do for the same
// rows, which is what a floor is for. Single-threaded.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Copied from stores.cpp: a store database's schema script.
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

// Copied from stores_write.cpp (insertEntry) and stores_read.cpp (getEntryRows).
constexpr const char* insert_entry =
    "INSERT OR IGNORE INTO entries(id, doc_id, entry_type, created_at, content_hash, "
    "receipt_order, metadata_json) VALUES(?, ?, ?, ?, ?, ?, ?)";
constexpr const char* count_content = "UPDATE content SET ref_count = ref_count + 1 WHERE content_hash = ?";
constexpr const char* insert_content = "INSERT INTO content(content_hash, bytes, ref_count) VALUES(?, ?, 1)";
constexpr const char* select_rows =
    "SELECT e.id, e.metadata_json, c.bytes FROM entries e JOIN content c ON c.content_hash = "
    "e.content_hash WHERE e.id IN (";

struct Entry {
    std::string id, doc_id, entry_type, hash, meta;
    std::int64_t created_at, receipt_order;
    std::string bytes;
};

// The same rules as makeEntries in fixture/bench.js, so both sides store the same rows.
std::vector<Entry> make_entries(int count, int size) {
    std::vector<Entry> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        Entry e;
        char text[80];
        std::snprintf(text, sizeof text, "entry-%06d", i);
        e.id = text;
        e.doc_id = "doc-" + std::to_string(i % 100);
        e.entry_type = "change";
        std::snprintf(text, sizeof text, "%064x", static_cast<unsigned>(i));
        e.hash = text;
        e.created_at = 1700000000000 + i;
        e.receipt_order = i;
        e.meta = "{\"id\":\"" + e.id + "\",\"docId\":\"" + e.doc_id + "\",\"receiptOrder\":" + std::to_string(i) + "}";
        e.bytes.resize(static_cast<std::size_t>(size));
        for (int j = 0; j < size; ++j)
            e.bytes[static_cast<std::size_t>(j)] = static_cast<char>((i * 31 + j * 7) & 0xff);
        out.push_back(std::move(e));
    }
    return out;
}

void check(sqlite3* db, int rc, int want = SQLITE_OK) {
    if (rc != want) throw std::runtime_error(sqlite3_errmsg(db));
}

void exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string text = error ? error : sqlite3_errmsg(db);
        sqlite3_free(error);
        throw std::runtime_error(text);
    }
}

sqlite3_stmt* prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    check(db,
          sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr));
    return stmt;
}

void text(sqlite3_stmt* stmt, int index, const std::string& value) {
    check(sqlite3_db_handle(stmt),
          sqlite3_bind_text64(stmt, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
}

// The connection as open_connection in stores_connection.cpp makes it, with the schema run on it.
sqlite3* open(const std::string& path) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(
        path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    check(db, rc);
    for (const char* pragma : {"PRAGMA auto_vacuum = INCREMENTAL", "PRAGMA journal_mode = WAL",
                               "PRAGMA synchronous = NORMAL", "PRAGMA journal_size_limit = 67108864"}) {
        exec(db, pragma);
    }
    check(db, sqlite3_busy_timeout(db, 5000));
    exec(db, store_schema);
    return db;
}

void write_all(sqlite3* db, const std::vector<Entry>& entries) {
    sqlite3_stmt* entry = prepare(db, insert_entry);
    sqlite3_stmt* counted = prepare(db, count_content);
    sqlite3_stmt* content = prepare(db, insert_content);
    exec(db, "BEGIN IMMEDIATE");
    for (const auto& e : entries) {
        text(entry, 1, e.id);
        text(entry, 2, e.doc_id);
        text(entry, 3, e.entry_type);
        sqlite3_bind_int64(entry, 4, e.created_at);
        text(entry, 5, e.hash);
        sqlite3_bind_int64(entry, 6, e.receipt_order);
        text(entry, 7, e.meta);
        check(db, sqlite3_step(entry), SQLITE_DONE);
        sqlite3_reset(entry);
        if (sqlite3_changes(db) == 0) continue;
        text(counted, 1, e.hash);
        check(db, sqlite3_step(counted), SQLITE_DONE);
        sqlite3_reset(counted);
        if (sqlite3_changes(db) != 0) continue;
        text(content, 1, e.hash);
        check(db, sqlite3_bind_blob64(content, 2, e.bytes.data(), e.bytes.size(), SQLITE_STATIC));
        check(db, sqlite3_step(content), SQLITE_DONE);
        sqlite3_reset(content);
    }
    exec(db, "COMMIT");
    for (auto* stmt : {entry, counted, content}) sqlite3_finalize(stmt);
}

struct Row {
    std::string id, meta;
    std::size_t length;
};

// Reads the rows back as getEntryRows answers them: ids and metas apart, the contents of a chunk end to end in one
// body per chunk.
std::size_t read_all(sqlite3* db, const std::vector<Entry>& entries, std::size_t chunk, std::vector<Row>& rows,
                     std::vector<std::string>& bodies) {
    sqlite3_stmt* full = nullptr;
    for (std::size_t start = 0; start < entries.size(); start += chunk) {
        std::size_t n = std::min(chunk, entries.size() - start);
        std::string sql = select_rows;
        for (std::size_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
        sql += ")";
        // Every chunk but the last has the same length, so its statement is prepared once, as the cache does.
        sqlite3_stmt* stmt = n == chunk ? (full ? full : (full = prepare(db, sql))) : prepare(db, sql);
        for (std::size_t i = 0; i < n; ++i) text(stmt, static_cast<int>(i + 1), entries[start + i].id);
        std::string& body = bodies.emplace_back();
        for (;;) {
            int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE) break;
            check(db, rc, SQLITE_ROW);
            auto column = [&](int index) {
                return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, index)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)));
            };
            auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 2));
            body.append(static_cast<const char*>(sqlite3_column_blob(stmt, 2)), size);
            rows.push_back(Row{column(0), column(1), size});
        }
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        if (stmt != full) sqlite3_finalize(stmt);
    }
    sqlite3_finalize(full);
    return rows.size();
}

double ms_since(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
}

std::string list(const std::vector<double>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        char number[32];
        std::snprintf(number, sizeof number, "%s%.3f", i ? "," : "", values[i]);
        out += number;
    }
    return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s FOLDER ENTRIES SIZE CHUNK REPS\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const int count = std::atoi(argv[2]), size = std::atoi(argv[3]), chunk = std::atoi(argv[4]),
              reps = std::atoi(argv[5]);
    if (count < 1 || size < 0 || chunk < 1 || chunk > 32766 || reps < 1) {
        std::fprintf(stderr, "%s: bad arguments\n", argv[0]);
        return 2;
    }
    try {
        const auto entries = make_entries(count, size);
        std::vector<double> writes, reads;
        std::size_t rows_read = 0, bytes_read = 0;
        for (int rep = 0; rep <= reps; ++rep) {
            sqlite3* db = open(folder + "/floor-" + std::to_string(rep) + ".db");
            auto start = std::chrono::steady_clock::now();
            write_all(db, entries);
            double written = ms_since(start);

            std::vector<Row> rows;
            std::vector<std::string> bodies;
            start = std::chrono::steady_clock::now();
            rows_read = read_all(db, entries, static_cast<std::size_t>(chunk), rows, bodies);
            double read = ms_since(start);
            bytes_read = 0;
            for (const auto& body : bodies) bytes_read += body.size();
            sqlite3_close_v2(db);
            if (rep == 0) continue;  // the warm-up
            writes.push_back(written);
            reads.push_back(read);
        }
        std::printf("{\"write\":%s,\"read\":%s,\"rows\":%zu,\"bytes\":%zu}\n", list(writes).c_str(),
                    list(reads).c_str(), rows_read, bytes_read);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
