// stores_write_test.cpp — write batches, content reference counts, the page's transactions, deleting and clearing,
// and the reclaiming of free pages.

#include "store/stores_test_support.h"

#include <limits>

namespace {

using namespace stores_test;

class StoresWrite : public StoresTest {
protected:
    void SetUp() override {
        StoresTest::SetUp();
        id_ = open("writes");
    }
    static Value insert(const std::string& id, const std::string& hash, std::uint64_t offset, std::uint64_t length,
                        Value created_at = 1) {
        return {{"op", "insertEntry"}, {"id", id},         {"metaJson", "{}"},
                {"offset", offset},    {"length", length}, {"contentHash", hash},
                {"docId", "d"},        {"entryType", "t"}, {"createdAt", std::move(created_at)},
                {"receiptOrder", 1}};
    }
    static Value meta(const std::string& key, const std::string& value) {
        return {{"op", "setMeta"}, {"key", key}, {"value", value}};
    }
    static Value put(const std::string& hash, std::uint64_t offset, std::uint64_t length, std::int64_t refs = 1) {
        return {{"op", "putContent"}, {"hash", hash}, {"offset", offset}, {"length", length}, {"refCount", refs}};
    }
    Value write(Value writes) { return req("write", id_, {{"writes", std::move(writes)}}); }
    Value commit(Value writes) { return req("commit", id_, {{"writes", std::move(writes)}}); }
    // What the page can see of the store, in one comparable value.
    Value contents() {
        return {{"meta", query(id_, "SELECT key || '=' || value FROM store_meta ORDER BY key")},
                {"entries", query(id_, "SELECT id FROM entries ORDER BY id")},
                {"content", query(id_, "SELECT content_hash || ':' || ref_count FROM content ORDER BY content_hash")}};
    }
    std::int64_t ref_count(const std::string& hash) {
        auto reply = call(req("getContent", id_, {{"hash", hash}}));
        return reply && reply->first.is_object() ? reply->first["refCount"].get<std::int64_t>() : -1;
    }
    std::int64_t id_ = 0;
};
class StoresTransaction : public StoresWrite {};
class StoresReclaim : public StoresWrite {};

TEST_F(StoresWrite, EntriesShareContentByHashAndCountTheirHolders) {
    // The second entry only raises the count: its byte range is never read, so an impossible one does no harm.
    EXPECT_EQ(ok(write({insert("a", "h", 2, 3), insert("b", "h", 999, 999)}), "xxbyt"), nullptr);
    auto content = call(req("getContent", id_, {{"hash", "h"}}));
    ASSERT_TRUE(content);
    EXPECT_EQ(content->second, "byt");
    EXPECT_EQ(ref_count("h"), 2);

    // An existing id changes nothing, not even the count.
    ok(write({insert("a", "other", 999, 999)}));
    EXPECT_EQ(ref_count("h"), 2);
    EXPECT_EQ(ref_count("other"), -1);

    ok(write({{{"op", "updateEntryMeta"}, {"id", "a"}, {"metaJson", "{\"new\":1}"}, {"receiptOrder", 7}},
              {{"op", "updateEntryMeta"}, {"id", "ghost"}, {"metaJson", "{}"}, {"receiptOrder", 7}},
              {{"op", "updateContentRef"}, {"hash", "h"}, {"refCount", 5}}}));
    EXPECT_EQ(ok(req("getMetadataJson", id_, {{"id", "a"}})), "{\"new\":1}");
    EXPECT_EQ(ref_count("h"), 5);

    ok(write({put("empty", 0, 0, 3), meta("k", "1"), meta("k", "2")}));
    auto empty = call(req("getContent", id_, {{"hash", "empty"}}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(common::json::dump(empty->first), R"({"refCount":3})");
    EXPECT_EQ(ok(req("getMeta", id_, {{"key", "k"}})), "2");
    ok(write({{{"op", "deleteContent"}, {"hash", "h"}}}));
    EXPECT_EQ(ref_count("h"), -1);
}

TEST_F(StoresWrite, DeleteEntriesReleasesSharedContent) {
    ok(write({insert("a", "h", 0, 1), insert("b", "h", 0, 1), insert("c", "solo", 1, 1)}), "xy");
    EXPECT_EQ(ok(req("deleteEntries", id_, {{"ids", {"a", "missing"}}})), 1);
    EXPECT_EQ(ref_count("h"), 1);
    EXPECT_EQ(ok(req("deleteEntries", id_, {{"ids", {"b", "c", "b"}}})), 2);
    EXPECT_EQ(ref_count("h"), -1);
    EXPECT_EQ(ref_count("solo"), -1);
    EXPECT_EQ(ok(req("deleteEntries", id_, {{"ids", {"gone"}}})), 0);
    EXPECT_EQ(ok(req("deleteEntries", id_, {{"ids", Value::array()}})), 0);
    EXPECT_EQ(fails(req("deleteEntries", id_)), "store call: ids: invalid type: null, expected a sequence");
}

TEST_F(StoresWrite, CreatedAtIsBoundAsIntegerOnlyWhenWholeAndBelow9e15) {
    // The column's INTEGER affinity stores any whole double that fits 64 bits as an integer too, so only fractions
    // and values beyond that range keep the REAL storage class.
    struct Case {
        Value created_at;
        const char* type;
        const char* text;
    };
    const Case cases[] = {
        {1700000000123, "integer", "1700000000123"},
        {-5, "integer", "-5"},
        {1700000000123.0, "integer", "1700000000123"},
        {1.5, "real", "1.5"},
        {-2.25, "real", "-2.25"},
        {8999999999999999.0, "integer", "8999999999999999"},
        {9e15, "integer", "9000000000000000"},
        {-9.5e15, "integer", "-9500000000000000"},
        {1e300, "real", "1.0e+300"},
    };
    Value writes = Value::array();
    for (std::size_t i = 0; i < std::size(cases); ++i)
        writes.push_back(insert("c" + std::to_string(i), "h", 0, 1, cases[i].created_at));
    ok(write(writes), "x");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto id = "'c" + std::to_string(i) + "'";
        EXPECT_EQ(query(id_, "SELECT typeof(created_at) FROM entries WHERE id = " + id),
                  std::vector<Value>{cases[i].type})
            << cases[i].created_at;
        EXPECT_EQ(query(id_, "SELECT CAST(created_at AS TEXT) FROM entries WHERE id = " + id),
                  std::vector<Value>{cases[i].text})
            << cases[i].created_at;
    }
}

TEST_F(StoresWrite, ByteRangesMustLieInsideTheBody) {
    const std::string body(14, 'b');
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(fails(write({put("h", 10, 5)}), body), "store frame: byte range out of bounds");
    EXPECT_EQ(fails(write({put("h", max, 2)}), body), "store frame: byte range out of bounds");
    EXPECT_EQ(fails(write({insert("e", "new", 2, max)}), body), "store frame: byte range out of bounds");
    EXPECT_EQ(ok(write({put("h", 10, 4)}), body), nullptr);
    EXPECT_EQ(ok(write({put("end", 14, 0)}), body), nullptr);
    EXPECT_EQ(ok(req("countContent", id_)), 2);
    EXPECT_EQ(ok(req("countEntries", id_)), 0);
}

TEST_F(StoresWrite, UnreadableBatchesWriteNothing) {
    const std::string unknown =
        "unknown variant `setmeta`, expected one of `setMeta`, `insertEntry`, `updateEntryMeta`, `putContent`, "
        "`updateContentRef`, `deleteContent`";
    struct Case {
        const char* writes;
        std::string error;
    };
    const Case cases[] = {
        {R"(null)", "invalid type: null, expected a sequence"},
        {R"({"op":"setMeta"})", "invalid type: map, expected a sequence"},
        {R"([{"op":"setMeta","key":"a","value":"1"},{"key":"b","value":"2"}])", "missing field `op`"},
        {R"([{"op":"setMeta","key":"a","value":"1"},{"op":"setmeta","key":"b","value":"2"}])", unknown},
        {R"([{"op":"setMeta","key":"a","value":"1"},7])",
         "invalid type: integer `7`, expected internally tagged enum Write"},
        {R"([{"op":"setMeta","key":"a","value":"1"},)"
         R"({"op":"putContent","hash":"h","offset":-1,"length":0,"refCount":1}])",
         "invalid value: integer `-1`, expected u64"},
        {R"([{"op":"updateEntryMeta","id":"a","metaJson":"{}","receiptOrder":1.5}])",
         "invalid type: floating point `1.5`, expected i64"},
        {R"([{"op":"insertEntry","id":"a","metaJson":"{}","offset":0,"length":1,"contentHash":"h","docId":"d",)"
         R"("entryType":"t","createdAt":"now","receiptOrder":1}])",
         "invalid type: string \"now\", expected f64"},
        {R"([{"op":"insertEntry","id":"a","metaJson":"{}","offset":0,"length":1}])", "missing field `contentHash`"},
    };
    auto before = contents();
    for (const auto& c : cases) {
        EXPECT_EQ(fails(req("write", id_, {{"writes", json(c.writes)}}), "x"), c.error) << c.writes;
        EXPECT_EQ(contents(), before) << c.writes;
    }
    // No `writes` at all is an empty batch; keys a write does not know are ignored.
    EXPECT_EQ(ok(req("write", id_)), nullptr);
    EXPECT_EQ(ok(write({{{"op", "setMeta"}, {"key", "a"}, {"value", "1"}, {"extra", true}}})), nullptr);
}

TEST_F(StoresTransaction, AFailingWriteOutsideATransactionUndoesItsBatch) {
    ok(write({put("dup", 0, 1)}), "x");
    auto before = contents();
    EXPECT_EQ(fails(write({meta("k", "v"), insert("e", "new", 0, 1), put("dup", 0, 1)}), "x"),
              "UNIQUE constraint failed: content.content_hash");
    EXPECT_EQ(contents(), before);
}

TEST_F(StoresTransaction, AFailingWriteInsideATransactionKeepsTheEarlierWritesForTheCommit) {
    ok(write({put("dup", 0, 1)}), "x");
    EXPECT_EQ(ok(req("begin", id_)), nullptr);
    EXPECT_EQ(fails(write({meta("kept", "1"), put("dup", 0, 1), meta("never", "1")}), "x"),
              "UNIQUE constraint failed: content.content_hash");
    EXPECT_EQ(ok(req("getMeta", id_, {{"key", "kept"}})), "1");  // reads see the open transaction
    EXPECT_EQ(ok(commit({meta("last", "1")})), nullptr);
    EXPECT_EQ(contents()["meta"], json(R"(["kept=1","last=1"])"));
}

TEST_F(StoresTransaction, AFailingCommitLeavesTheStoreAsBeforeBegin) {
    ok(write({put("dup", 0, 1), meta("old", "1")}), "x");
    auto before = contents();
    ok(req("begin", id_));
    ok(write({meta("inside", "1"), insert("e", "fresh", 0, 1)}), "y");
    ok(req("deleteEntries", id_, {{"ids", {"e"}}}));
    ok(req("clearAll", id_));
    EXPECT_EQ(fails(commit({meta("a", "1"), meta("b", "1"), put("far", 0, 99)}), "x"),
              "store frame: byte range out of bounds");
    EXPECT_EQ(contents(), before);
    // The failed commit rolled back: a new begin finds nothing open.
    StoreLog log;
    ok(req("begin", id_));
    ok(req("rollback", id_));
    EXPECT_EQ(log.text(), "");
}

TEST_F(StoresTransaction, BeginRollsBackATransactionStillOpen) {
    ok(req("begin", id_));
    ok(write({meta("first", "1")}));
    StoreLog log;
    ok(req("begin", id_));
    EXPECT_EQ(log.text(), "[tolvo_desktop_lib::store] [warning] store transaction still open, rolling it back\n");
    ok(commit({meta("second", "1")}));
    EXPECT_EQ(contents()["meta"], json(R"(["second=1"])"));
    EXPECT_EQ(ok(req("rollback", id_)), nullptr);  // none open: nothing happens
    EXPECT_EQ(contents()["meta"], json(R"(["second=1"])"));
}

// A COMMIT that fails must not leave the store's own transaction open: later writes would run inside it, answer
// success and be rolled back by the next `reset`. A deferred foreign key that one meta key violates makes the
// COMMIT itself fail.
TEST_F(StoresTransaction, AFailedCommitOfAWriteLeavesNoTransactionOpen) {
    exec(id_,
         "PRAGMA foreign_keys = ON;"
         "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
         "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
         "CREATE TRIGGER violate AFTER INSERT ON store_meta WHEN NEW.key = 'bad' "
         "BEGIN INSERT INTO child VALUES (1); END;");
    EXPECT_EQ(fails(write({meta("bad", "1")})), "FOREIGN KEY constraint failed");
    EXPECT_EQ(ok(write({meta("good", "1")})), nullptr);
    StoreLog log;
    ok({{"op", "reset"}});
    EXPECT_EQ(log.text(), "");  // nothing was left open
    EXPECT_EQ(ok(req("getMeta", id_, {{"key", "good"}})), "1");
    EXPECT_EQ(ok(req("getMeta", id_, {{"key", "bad"}})), nullptr);
}

// Without `begin` there is no transaction to commit: the batch is refused before any of it is written, so the
// reply never reports a failure for writes that were in fact stored.
TEST_F(StoresTransaction, CommitWithoutBeginWritesNothing) {
    auto before = contents();
    EXPECT_EQ(fails(commit({meta("k", "v"), insert("e", "h", 0, 1)}), "x"), "store call: commit without begin");
    EXPECT_EQ(contents(), before);

    // The same after a `reset` ended the page's transaction under it.
    ok(req("begin", id_));
    ok(write({meta("lost", "1")}));
    ok({{"op", "reset"}});
    EXPECT_EQ(fails(commit({meta("k", "v")})), "store call: commit without begin");
    EXPECT_EQ(contents(), before);
}

TEST_F(StoresTransaction, ClearAllEmptiesTheStoreAndJoinsAnOpenTransaction) {
    ok(write({insert("e", "h", 0, 1), meta("k", "v")}), "x");
    auto before = contents();
    ok(req("begin", id_));
    ok(req("clearAll", id_));
    EXPECT_EQ(ok(req("countEntries", id_)), 0);
    ok(req("rollback", id_));
    EXPECT_EQ(contents(), before);
    ok(req("clearAll", id_));
    EXPECT_EQ(contents(), json(R"({"meta":[],"entries":[],"content":[]})"));
}

// Free pages are returned only from 256 upwards and only when no transaction is open. Clearing a store that
// holds one blob frees exactly the blob's overflow pages, so the blob's size sets the number of free pages.
TEST_F(StoresReclaim, FreePagesAreReclaimedFrom256) {
    // How many pages clearing frees, measured inside a transaction (which keeps them) and then rolled back.
    auto freed_by_clearing = [&](std::int64_t id) {
        ok(req("begin", id));
        ok(req("clearAll", id));
        auto freed = scalar(id, "PRAGMA freelist_count");
        ok(req("rollback", id));
        return freed;
    };
    std::map<std::int64_t, std::int64_t> remaining;  // free pages before clearing -> after
    for (std::size_t size = 250 * 4092; remaining.size() < 2 && size < 262 * 4092; size += 4092) {
        auto id = open("reclaim", std::to_string(size));
        ok(req("write", id, {{"writes", {put("blob", 0, size)}}}), std::string(size, 'z'));
        ASSERT_EQ(scalar(id, "PRAGMA freelist_count"), 0);
        auto freed = freed_by_clearing(id);
        if (freed != 255 && freed != 256) continue;
        ok(req("clearAll", id));
        remaining[freed] = scalar(id, "PRAGMA freelist_count");
    }
    EXPECT_EQ(remaining, (std::map<std::int64_t, std::int64_t>{{255, 255}, {256, 0}}));

    // Inside the page's transaction nothing is reclaimed; the commit that ends it reclaims.
    ok(write({insert("big", "blob", 0, 2'000'000)}), std::string(2'000'000, 'q'));
    ok(req("begin", id_));
    ok(req("deleteEntries", id_, {{"ids", {"big"}}}));
    EXPECT_GE(scalar(id_, "PRAGMA freelist_count"), 256);
    ok(commit(Value::array()));
    EXPECT_EQ(scalar(id_, "PRAGMA freelist_count"), 0);
}

}  // namespace
