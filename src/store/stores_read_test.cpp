// stores_read_test.cpp — the read operations: their replies, id lists cut into IN lists of 500, paging, and the
// argument texts.

#include "store/stores_ops.h"
#include "store/stores_test_support.h"

#include <algorithm>
#include <cstdio>

namespace {

using namespace stores_test;

// A store with entries e1 (doc A, content "alpha"), e2 (doc A, content "bee") and e3 (doc B, whose content row
// is missing), and the meta key "name".
class StoresRead : public StoresTest {
protected:
    // Runs before each test, so every test starts from this same small store. The receipt orders
    // (3, 1, 2) deliberately disagree with the id order, which lets the scan test tell sorting by
    // receipt order from sorting by id or by insertion.
    void SetUp() override {
        StoresTest::SetUp();
        id_ = open("reads");
        Value writes = Value::array();
        writes.push_back(entry("e1", "A", "h1", 0, 5, 3));
        writes.push_back(entry("e2", "A", "h2", 5, 3, 1));
        writes.push_back(entry("e3", "B", "h3", 8, 2, 2));
        // Has to follow the insert of e3, because a batch is applied in order. It takes away the
        // content row while the entry stays, so the joined reads skip e3 but the plain entry reads
        // still find it.
        writes.push_back({{"op", "deleteContent"}, {"hash", "h3"}});
        writes.push_back({{"op", "setMeta"}, {"key", "name"}, {"value", "reads"}});
        // Each insert cuts its range out of this one body: offset 0, length 5 is "alpha"; offset
        // 5, length 3 is "bee"; offset 8, length 2 is "cc". Changing the text means changing the
        // offsets above as well.
        ok(req("write", id_, {{"writes", writes}}), "alphabeecc");
    }
    static Value entry(const std::string& id, const std::string& doc, const std::string& hash, std::uint64_t offset,
                       std::uint64_t length, std::int64_t order) {
        return {{"op", "insertEntry"},  {"id", id},         {"metaJson", "{\"m\":\"" + id + "\"}"},
                {"offset", offset},     {"length", length}, {"contentHash", hash},
                {"docId", doc},         {"entryType", "t"}, {"createdAt", 1},
                {"receiptOrder", order}};
    }
    // The reads without ORDER BY may return rows in any order, so their texts are compared only
    // after sorting.
    static std::vector<std::string> sorted(const Value& texts) {
        std::vector<std::string> out;
        for (const auto& t : texts) out.push_back(t.get<std::string>());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The store id from open(), which every request in these tests has to carry.
    std::int64_t id_ = 0;
};

TEST_F(StoresRead, RepliesOfEachRead) {
    EXPECT_EQ(ok(req("getMeta", id_, {{"key", "name"}}), "ignored body"), "reads");
    EXPECT_EQ(ok(req("getMeta", id_, {{"key", "never set"}})), nullptr);
    EXPECT_EQ(ok(req("hasEntry", id_, {{"id", "e1"}})), true);
    EXPECT_EQ(ok(req("hasEntry", id_, {{"id", "nope"}})), false);
    EXPECT_EQ(ok(req("getMetadataJson", id_, {{"id", "e2"}})), R"({"m":"e2"})");
    EXPECT_EQ(ok(req("getMetadataJson", id_, {{"id", "nope"}})), nullptr);
    EXPECT_EQ(sorted(ok(req("getAllIds", id_))), (std::vector<std::string>{"e1", "e2", "e3"}));
    EXPECT_EQ(sorted(ok(req("getAllMetadataJson", id_))),
              (std::vector<std::string>{R"({"m":"e1"})", R"({"m":"e2"})", R"({"m":"e3"})"}));
    EXPECT_EQ(sorted(ok(req("getMetadataJsonByDoc", id_, {{"docId", "A"}}))),
              (std::vector<std::string>{R"({"m":"e1"})", R"({"m":"e2"})"}));
    // A list read without matches answers an empty array, whereas the single-value reads above
    // answer null.
    EXPECT_EQ(ok(req("getMetadataJsonByDoc", id_, {{"docId", "Z"}})), Value::array());
    EXPECT_EQ(ok(req("countEntries", id_)), 3);
    // Two rows for three entries, since the content of e3 was deleted; the document count below
    // still includes B, because it looks at entries alone.
    EXPECT_EQ(ok(req("countContent", id_)), 2);
    EXPECT_EQ(ok(req("countDocs", id_)), 2);

    auto content = call(req("getContent", id_, {{"hash", "h2"}}));
    ASSERT_TRUE(content) << content.error();
    EXPECT_EQ(common::json::dump(content->first), R"({"refCount":1})");
    EXPECT_EQ(content->second, "bee");
    auto no_content = call(req("getContent", id_, {{"hash", "h3"}}));
    ASSERT_TRUE(no_content);
    EXPECT_EQ(no_content->first, nullptr);
    EXPECT_EQ(no_content->second, "");

    auto row = call(req("getEntryRow", id_, {{"id", "e1"}}));
    ASSERT_TRUE(row) << row.error();
    EXPECT_EQ(common::json::dump(row->first), R"({"metaJson":"{\"m\":\"e1\"}"})");
    EXPECT_EQ(row->second, "alpha");
    for (const char* missing : {"e3", "nope"}) {  // e3 has no content row: the inner join answers null
        auto none = call(req("getEntryRow", id_, {{"id", missing}}));
        ASSERT_TRUE(none);
        EXPECT_EQ(none->first, nullptr) << missing;
        EXPECT_EQ(none->second, "");
    }

    // Asks for four ids and gets two rows: e3 fails the join and "nope" has no entry. Neither
    // leaves a gap or a null in the reply.
    auto rows = call(req("getEntryRows", id_, {{"ids", {"e2", "e3", "e1", "nope"}}}));
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->first.size(), 2u);
    std::size_t at = 0;
    // Keyed by id because the row order is not fixed. Only the pairing of a row with its bytes is,
    // so the body is walked with a running offset in the order of the header rows.
    std::map<std::string, std::string> contents;
    for (const auto& r : rows->first) {
        std::vector<std::string> keys;
        // The members keep the order in which the operation appended them, and this pins that
        // order as well as the names.
        for (const auto& [key, value] : r.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "metaJson", "length"}));
        auto length = r["length"].get<std::size_t>();
        contents[r["id"].get<std::string>()] = rows->second.substr(at, length);
        at += length;
    }
    // The lengths must use up the body exactly; leftover bytes would mean that a row and its
    // content had drifted apart.
    EXPECT_EQ(at, rows->second.size());
    EXPECT_EQ(contents, (std::map<std::string, std::string>{{"e1", "alpha"}, {"e2", "bee"}}));
}

TEST_F(StoresRead, ArgumentTexts) {
    struct Case {
        const char* op;
        Value fields;
        std::string error;
    };
    // An absent key and a key of the wrong type give the same "missing" text for string arguments.
    // For `ids` the reader's message tells them apart: absent is reported as null, and one bad
    // element fails the whole list.
    const Case cases[] = {
        {"getMeta", Value::object(), "store call: missing key"},
        {"hasEntry", {{"id", 1}}, "store call: missing id"},
        {"getEntryRow", {{"id", nullptr}}, "store call: missing id"},
        {"getMetadataJsonByDoc", Value::object(), "store call: missing docId"},
        {"getContent", {{"hash", {"h1"}}}, "store call: missing hash"},
        {"hasEntries", Value::object(), "store call: ids: invalid type: null, expected a sequence"},
        {"getEntryRows", {{"ids", "e1"}}, "store call: ids: invalid type: string \"e1\", expected a sequence"},
        {"hasEntries", {{"ids", {"e1", 5}}}, "store call: ids: invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(fails(req(c.op, id_, c.fields)), c.error) << c.op;
}

// All 1,000 entries point at the same single byte of the body, so each returned row adds exactly
// one "x" to the reply of getEntryRows.
TEST_F(StoresRead, IdListsGoToSqliteInChunksOf500) {
    Value writes = Value::array();
    for (int i = 0; i < 1000; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "n%04d", i);
        writes.push_back(entry(id, "N", "shared", 0, 1, 10 + i));
    }
    ok(req("write", id_, {{"writes", writes}}), "x");

    // 1,000 ids that exist and 200 that do not, in three IN lists of 500, 500 and 200.
    Value ids = Value::array();
    // The existing ids come first, so they fill the first two chunks and the third holds nothing
    // but absent ids; a chunk without rows must not disturb the result.
    for (const auto& w : writes) ids.push_back(w["id"]);
    for (int i = 0; i < 200; ++i) ids.push_back("absent" + std::to_string(i));
    // Created after the batch has been written, so the statements of the inserts are not among
    // those counted.
    StatementLog log(stores(), id_);
    auto found = ok(req("hasEntries", id_, {{"ids", ids}}));
    std::vector<std::size_t> marks;
    for (const auto& sql : log.sql())
        marks.push_back(static_cast<std::size_t>(std::count(sql.begin(), sql.end(), '?')));
    EXPECT_EQ(marks, (std::vector<std::size_t>{500, 500, 200}));
    ASSERT_EQ(found.size(), 1000u);
    EXPECT_EQ(sorted(found).front(), "n0000");

    auto rows = call(req("getEntryRows", id_, {{"ids", ids}}));
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->first.size(), 1000u);
    // The bytes of both non-empty chunks end up in one body, so nothing is lost or restarted at
    // the boundary after 500 ids.
    EXPECT_EQ(rows->second, std::string(1000, 'x'));

    std::size_t statements = log.sql().size();
    EXPECT_EQ(ok(req("hasEntries", id_, {{"ids", Value::array()}})), Value::array());
    auto none = call(req("getEntryRows", id_, {{"ids", Value::array()}}));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->first, Value::array());
    EXPECT_EQ(none->second, "");
    EXPECT_EQ(log.sql().size(), statements);  // empty lists never reach the database
}

TEST_F(StoresRead, TheStatementCacheKeepsTheSixteenLatest) {
    // The statements prepared on the store's connection: their SQL and how often each has run.
    auto prepared = [&] {
        std::map<std::string, int> runs;
        // Holds the connection while its statements are walked. The hold ends when the lambda
        // returns, before the next request needs the same connection.
        auto held = stores().connection(id_).value()->hold();
        for (auto* s = sqlite3_next_stmt(held->connection().handle(), nullptr); s;
             s = sqlite3_next_stmt(held->connection().handle(), s)) {
            // The final 0 reads the run counter without resetting it, so a later call still sees
            // the total.
            runs[sqlite3_sql(s)] = sqlite3_stmt_status(s, SQLITE_STMTSTATUS_RUN, 0);
        }
        return runs;
    };
    // Must match the text that hasEntries builds character for character, since the map is looked
    // up by SQL.
    auto list_of = [](std::size_t n) { return "SELECT id FROM entries WHERE id IN (" + store::placeholders(n) + ")"; };
    // Id lists of 30 different lengths are 30 different statements.
    Value ids = Value::array();
    // The list grows by one id per round, so round n runs the statement with n marks. With sixteen
    // kept, lengths 15 to 30 remain and 14 is the latest one dropped.
    for (int n = 1; n <= 30; ++n) {
        ids.push_back("id" + std::to_string(n));
        ok(req("hasEntries", id_, {{"ids", ids}}));
    }
    auto runs = prepared();
    EXPECT_EQ(runs.size(), 16u);
    EXPECT_EQ(runs.count(list_of(14)), 0u);
    EXPECT_EQ(runs[list_of(15)], 1);
    ok(req("hasEntries", id_, {{"ids", ids}}));
    // A statement prepared afresh would start counting at zero and show 1 here.
    EXPECT_EQ(prepared()[list_of(30)], 2);  // run again, not prepared again
}

TEST_F(StoresRead, ScanPagesThroughReceiptOrder) {
    Value writes = Value::array();
    for (int i = 0; i < 150; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "s%03d", i);
        // Pairs of entries share a receipt order, so the id breaks the tie.
        writes.push_back(entry(id, "S", "h1", 0, 0, 100 + i / 2));
    }
    ok(req("write", id_, {{"writes", writes}}));
    auto scan = [&](Value fields) { return ok(req("scanMetadataJson", id_, std::move(fields))); };

    // A negative limit means no limit in SQLite: the 150 new entries plus the three from SetUp.
    auto all = scan({{"limit", -1}});
    ASSERT_EQ(all.size(), 153u);
    EXPECT_EQ(all[0], R"({"m":"e2"})");  // receipt order 1, then e3 (2), e1 (3), then s000...
    EXPECT_EQ(all[3], R"({"m":"s000"})");
    EXPECT_EQ(all[152], R"({"m":"s149"})");

    // Without a usable limit the default of 100 applies. 1.5 and "5" are not integers and count as
    // absent, while 0 is a real limit and gives an empty page.
    EXPECT_EQ(scan(Value::object()).size(), 100u);
    EXPECT_EQ(scan({{"limit", 1.5}}).size(), 100u);
    EXPECT_EQ(scan({{"limit", "5"}}).size(), 100u);
    EXPECT_EQ(scan({{"limit", 0}}).size(), 0u);

    // The cursor is the last entry of a page: s004 has receipt order 102 and shares it with s005.
    auto next = scan({{"limit", 3}, {"cursorReceiptOrder", 102}, {"cursorId", "s004"}});
    // s005 has the cursor's order 102 but a greater id, so it comes first; s006 and s007 follow
    // with order 103. Comparing the order alone would skip s005.
    EXPECT_EQ(next, json(R"(["{\"m\":\"s005\"}","{\"m\":\"s006\"}","{\"m\":\"s007\"}"])"));
    // Half a cursor is none: the first page.
    EXPECT_EQ(scan({{"limit", 2}, {"cursorId", "s004"}}), json(R"(["{\"m\":\"e2\"}","{\"m\":\"e3\"}"])"));
    // The order given as a string is no integer, so this cursor is incomplete too and the scan
    // starts from the beginning.
    EXPECT_EQ(scan({{"limit", 2}, {"cursorReceiptOrder", "102"}, {"cursorId", "s004"}}).at(0), R"({"m":"e2"})");
}

}  // namespace
