// stores_connection.cpp — opening and configuring a store database, statements and their cache.
//
// The cache is a short list kept in order of use, the most recent first; with at most 16 entries a linear search
// costs less than hashing the SQL text. An entry that is lent out is never evicted, and asking for a statement
// whose entry is lent (one operation using the same SQL twice at once) prepares a second, uncached one.

#include "store/stores_connection.h"

#include <utility>

namespace store {

// One cache entry. It owns the compiled statement, which is finalized on eviction or by
// `Connection::close`. `lent` is true while a `Statement` points here, so the entry's address must
// not change; list nodes guarantee that.
struct Statement::Cached {
    std::string sql;
    sqlite3_stmt* stmt;
    bool lent;
};

namespace {

// SQLite keeps only the latest error of a connection, so this must be read before any further call
// on the same handle.
std::string message(sqlite3* db) { return sqlite3_errmsg(db); }

const char* storage_class(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

}  // namespace

// Emptying the source makes its destructor return at once, so a statement is finalized or given
// back exactly once.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), cached_(std::exchange(other.cached_, nullptr)) {}

Statement::~Statement() {
    if (!stmt_) return;
    if (cached_) {
        // The reset ends the execution, so a half-read query stops holding its read transaction.
        // Its return code only repeats a failure `step` already reported. Clearing the bindings
        // drops pointers into caller memory, which were bound without a copy.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        cached_->lent = false;
    } else {
        sqlite3_finalize(stmt_);
    }
}

Result<void> Statement::bound(int rc) {
    if (rc != SQLITE_OK) return common::fail(message(db_));
    return {};
}

Result<void> Statement::bind_text(int index, std::string_view text) {
    return bound(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Result<void> Statement::bind_int(int index, std::int64_t value) {
    return bound(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind_double(int index, double value) { return bound(sqlite3_bind_double(stmt_, index, value)); }

Result<void> Statement::bind_blob(int index, std::string_view bytes) {
    // A null pointer would bind NULL rather than an empty blob.
    const char* data = bytes.empty() ? "" : bytes.data();
    return bound(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_STATIC));
}

Result<bool> Statement::step() {
    // Anything but a row or the end is a failure, including SQLITE_BUSY once the busy time-out has
    // run out.
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return common::fail(message(db_));
}

Result<void> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return common::fail(row.error());
        if (!*row) return {};
    }
}

// An integer in column 1 named scope gives "Invalid column type Integer at index: 1, name: scope".
std::string Statement::type_error(int index) const {
    const char* name = sqlite3_column_name(stmt_, index);
    return std::string("Invalid column type ") + storage_class(column_type(index)) +
           " at index: " + std::to_string(index) + ", name: " + (name ? name : "");
}

Result<std::string> Statement::column_text(int index) const {
    // The type is checked first because `sqlite3_column_text` would silently convert a number to
    // text. The byte count is asked for after the text, so it measures the UTF-8 form and keeps
    // embedded NUL characters.
    if (column_type(index) != SQLITE_TEXT) return common::fail(type_error(index));
    auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

Result<std::string_view> Statement::column_blob(int index) const {
    if (column_type(index) != SQLITE_BLOB) return common::fail(type_error(index));
    auto data = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
    auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
    // SQLite returns a null pointer for a zero-length blob, which becomes an empty view and not an
    // error.
    return data ? std::string_view(data, size) : std::string_view();
}

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<std::list<Statement::Cached>>()) {}

// The source is left with neither handle nor cache, which is why `close` tests both.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection::~Connection() { close(); }

void Connection::close() {
    if (cache_) {
        // Lent entries are finalized too, so no cached `Statement` may still be alive here. A
        // second call finds an empty list and a null handle and does nothing.
        for (auto& entry : *cache_) sqlite3_finalize(entry.stmt);
        cache_->clear();
    }
    if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

// Shared by `prepare` and `cached`. The length is passed along, so `sql` needs no terminating NUL;
// only its first statement is compiled, as the tail is not asked for.
Result<sqlite3_stmt*> Connection::compile(std::string_view sql, unsigned flags) {
    if (!db_) return common::fail("store connection is closed");
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return common::fail(message(db_));
    }
    return stmt;
}

Result<Statement> Connection::prepare(std::string_view sql) {
    auto stmt = compile(sql, 0);
    if (!stmt) return common::fail(stmt.error());
    return Statement(db_, *stmt, nullptr);
}

Result<Statement> Connection::cached(std::string_view sql) {
    auto& cache = *cache_;
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (it->sql != sql) continue;
        if (it->lent) return prepare(sql);
        // Splicing relinks the node without moving it, so the entry becomes the most recent while
        // pointers to it stay valid.
        cache.splice(cache.begin(), cache, it);
        it->lent = true;
        return Statement(db_, it->stmt, &*it);
    }
    // The flag tells SQLite that the statement will be kept for long. Compiling comes before
    // eviction, so SQL that fails to compile costs no cached entry.
    auto stmt = compile(sql, SQLITE_PREPARE_PERSISTENT);
    if (!stmt) return common::fail(stmt.error());
    // With 16 entries, a 17th text evicts the least recently used one that is not lent. If all 16
    // are lent, none is dropped and the list grows to 17.
    if (cache.size() >= cache_capacity) {
        for (auto it = cache.rbegin(); it != cache.rend(); ++it) {
            if (it->lent) continue;
            sqlite3_finalize(it->stmt);
            // A reverse iterator's `base()` refers to the element after it, hence the step forward
            // to erase the same entry. The loop must end here, since its iterator is now invalid.
            cache.erase(std::next(it).base());
            break;
        }
    }
    cache.push_front(Statement::Cached{std::string(sql), *stmt, true});
    return Statement(db_, *stmt, &cache.front());
}

Result<void> Connection::exec(const char* sql) {
    if (!db_) return common::fail("store connection is closed");
    char* error = nullptr;
    // Execution stops at the first failing statement; earlier ones keep their effect unless the
    // script opened a transaction. The error text is SQLite's allocation, so it is copied before
    // being freed.
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
    if (rc == SQLITE_OK) return {};
    std::string text = error ? error : message(db_);
    sqlite3_free(error);
    return common::fail(std::move(text));
}

Result<Connection> open_connection(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // The handle exists even when opening failed; dropping the Connection closes it either way.
    Connection connection(db);
    // The handle is null only when SQLite could not allocate it; the text then comes from the
    // result code alone.
    if (rc != SQLITE_OK) return common::fail(db ? message(db) : sqlite3_errstr(rc));
    // auto_vacuum goes first because switching a new file to WAL already writes its first page,
    // after which that setting would need a full VACUUM to change.
    for (const char* pragma : {"PRAGMA auto_vacuum = INCREMENTAL", "PRAGMA journal_mode = WAL",
                               "PRAGMA synchronous = NORMAL", "PRAGMA journal_size_limit = 67108864"}) {
        auto done = connection.exec(pragma);
        if (!done) return common::fail(done.error());
    }
    rc = sqlite3_busy_timeout(db, 5000);
    if (rc != SQLITE_OK) return common::fail(message(db));
    return connection;
}

}  // namespace store
