// stores_test_support.h — a `Stores` over a fresh temporary folder for the store tests, with short ways to send a
// request, read a store's own database on its connection, watch the statements a store runs and collect the store
// module's log lines (the folder, the tree snapshot and the log capture are the shared test support's). Tests run
// their calls on the test thread unless they start threads of their own.
#pragma once

#include "common/json.h"
#include "log_capture.h"
#include "store/stores.h"
#include "temp_folder.h"
#include "tree_snapshot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace stores_test {

using Value = common::json::Value;

inline Value json(const char* text) {
    auto value = common::json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Value();
}

using testing_support::snapshot;

// What the store module logs while it lives.
struct StoreLog : testing_support::LogCapture {
    StoreLog() : LogCapture({"tolvo_desktop_lib::store"}) {}
};

class StoresTest : public ::testing::Test {
protected:
    void SetUp() override { stores_ = std::make_unique<store::Stores>(folder()); }
    void TearDown() override { stores_.reset(); }

    std::filesystem::path folder() const { return root_ / "SQLite"; }
    std::filesystem::path store_file(std::int64_t id) const {
        return folder() / ("tolvo-store-" + std::to_string(id) + ".db");
    }
    store::Stores& stores() { return *stores_; }

    Result<std::pair<Value, std::string>> call(const Value& header, std::string_view body = {}) {
        return stores_->call(header, body);
    }
    // The reply header of a request that must succeed.
    Value ok(const Value& header, std::string_view body = {}) {
        auto reply = call(header, body);
        EXPECT_TRUE(reply) << common::json::dump(header) << ": " << reply.error();
        return reply ? reply->first : Value("failed");
    }
    // The failure text of a request that must fail.
    std::string fails(const Value& header, std::string_view body = {}) {
        auto reply = call(header, body);
        EXPECT_FALSE(reply) << common::json::dump(header) << " succeeded";
        return reply ? std::string() : reply.error();
    }

    std::int64_t open(const std::string& scope, const std::string& db_id = "db", const std::string& kind = "docs") {
        auto id = ok({{"op", "open"}, {"scope", scope}, {"dbId", db_id}, {"kind", kind}});
        return id.is_number_integer() ? id.get<std::int64_t>() : -1;
    }
    // A per-store request: `fields` with "op" and "store" put first.
    Value req(const char* op, std::int64_t id, Value fields = Value::object()) {
        Value header = {{"op", op}, {"store", id}};
        for (auto& [key, value] : fields.items()) header[key] = value;
        return header;
    }

    // Column 0 of every row of `sql`, run on the store's own connection (so inside its open transaction, if any).
    std::vector<Value> query(std::int64_t id, const std::string& sql) {
        std::vector<Value> rows;
        auto store = stores_->connection(id);
        EXPECT_TRUE(store) << store.error();
        if (!store) return rows;
        auto held = (*store)->hold();
        EXPECT_TRUE(held) << held.error();
        if (!held) return rows;
        auto stmt = held->connection().prepare(sql);
        EXPECT_TRUE(stmt) << stmt.error();
        if (!stmt) return rows;
        for (;;) {
            auto row = stmt->step();
            EXPECT_TRUE(row) << row.error();
            if (!row || !*row) return rows;
            switch (stmt->column_type(0)) {
                case SQLITE_INTEGER: rows.emplace_back(stmt->column_int(0)); break;
                case SQLITE_FLOAT: rows.emplace_back(stmt->column_double(0)); break;
                case SQLITE_NULL: rows.emplace_back(nullptr); break;
                default: rows.emplace_back(stmt->column_text(0).value()); break;
            }
        }
    }
    // A script run on the store's own connection, for tests that change the database behind the operations.
    void exec(std::int64_t id, const char* sql) {
        auto held = stores_->connection(id).value()->hold();
        ASSERT_TRUE(held) << held.error();
        auto done = held->connection().exec(sql);
        ASSERT_TRUE(done) << done.error();
    }
    std::int64_t scalar(std::int64_t id, const std::string& sql) {
        auto rows = query(id, sql);
        return rows.size() == 1 && rows[0].is_number_integer() ? rows[0].get<std::int64_t>() : -1;
    }

    testing_support::TempFolder temp_{"tolvo-stores"};
    std::filesystem::path root_ = temp_.path();
    std::unique_ptr<store::Stores> stores_;
};

// Records the SQL of every statement a store's connection starts while it lives.
class StatementLog {
public:
    StatementLog(store::Stores& stores, std::int64_t id) : store_(stores.connection(id).value()) { install(this); }
    ~StatementLog() { install(nullptr); }
    const std::vector<std::string>& sql() const { return sql_; }

private:
    static int traced(unsigned, void* self, void* stmt, void*) {
        static_cast<StatementLog*>(self)->sql_.push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
        return 0;
    }
    void install(StatementLog* self) {
        auto held = store_->hold();
        ASSERT_TRUE(held) << held.error();
        sqlite3_trace_v2(held->connection().handle(), self ? SQLITE_TRACE_STMT : 0, self ? traced : nullptr, self);
    }
    std::shared_ptr<store::StoreConnection> store_;
    std::vector<std::string> sql_;
};

}  // namespace stores_test
