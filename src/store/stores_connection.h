// stores_connection.h — one SQLite connection of the stores, with its prepared-statement cache.
//
// Every database of the store folder, the registry "tolvo-stores.db" and each "tolvo-store-{id}.db", is opened by
// `open_connection` the same way: read-write, create, URI names, no per-connection mutex (0x8046); then
// auto_vacuum INCREMENTAL (before the first table, so a new file is made with it), journal_mode WAL, synchronous
// NORMAL, journal_size_limit 64 MiB and a busy time-out of 5 s. SQL text is always fixed by the code; every value
// travels as a bound parameter.
//
// The cache keeps up to 16 prepared statements keyed by their SQL text and drops the least recently used one; a
// statement lent out is reset and its bindings cleared when its `Statement` ends. There is no SQLite mutex, so a
// connection and its statements are used by one thread at a time: the caller holds the lock that owns the
// connection (the registry lock or the store connection's lock) for as long as any of its statements lives.
#pragma once

#include "common/result.h"

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <string_view>

namespace store {

class Connection;

// A prepared statement, either lent by the connection's cache or prepared for one use and finalized at its end.
// Binding indexes count from 1, column indexes from 0, as in SQLite. Failures carry SQLite's message. Text and
// bytes are bound without a copy: they must stay as they are until the statement's last step.
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    Result<void> bind_text(int index, std::string_view text);
    Result<void> bind_int(int index, std::int64_t value);
    Result<void> bind_double(int index, double value);
    Result<void> bind_blob(int index, std::string_view bytes);
    int parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

    // True with a row to read, false when the statement is done.
    Result<bool> step();
    // Steps to the end; for statements whose rows, if any, do not matter.
    Result<void> run();

    int column_type(int index) const { return sqlite3_column_type(stmt_, index); }
    std::int64_t column_int(int index) const { return sqlite3_column_int64(stmt_, index); }
    double column_double(int index) const { return sqlite3_column_double(stmt_, index); }
    // A TEXT column as a string; any other storage class is the column-type error.
    Result<std::string> column_text(int index) const;
    // A BLOB column's bytes, valid until the next step; any other storage class is the column-type error.
    Result<std::string_view> column_blob(int index) const;

private:
    friend class Connection;
    struct Cached;
    Statement(sqlite3* db, sqlite3_stmt* stmt, Cached* cached) : db_(db), stmt_(stmt), cached_(cached) {}
    std::string type_error(int index) const;
    Result<void> bound(int rc);

    sqlite3* db_;
    sqlite3_stmt* stmt_;
    Cached* cached_;  // null: owned, finalized at the end
};

class Connection {
public:
    static constexpr std::size_t cache_capacity = 16;

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&&) = delete;
    ~Connection();

    // A statement of the cache, prepared on first use.
    Result<Statement> cached(std::string_view sql);
    // A statement prepared afresh, for statements that run rarely.
    Result<Statement> prepare(std::string_view sql);
    // Runs a script of one or more statements without parameters.
    Result<void> exec(const char* sql);

    // True when no transaction is open.
    bool autocommit() const { return db_ && sqlite3_get_autocommit(db_) != 0; }
    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const { return sqlite3_changes64(db_); }
    sqlite3* handle() const { return db_; }

    // Finalizes the cached statements and closes the database; the connection is unusable afterwards.
    void close();

private:
    friend Result<Connection> open_connection(const std::filesystem::path& path);
    explicit Connection(sqlite3* db);
    Result<sqlite3_stmt*> compile(std::string_view sql, unsigned flags);

    sqlite3* db_;
    // Behind a pointer so that lent statements keep pointing at their entry when the connection moves.
    std::unique_ptr<std::list<Statement::Cached>> cache_;
};

Result<Connection> open_connection(const std::filesystem::path& path);

}  // namespace store
