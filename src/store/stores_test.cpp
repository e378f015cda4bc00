// stores_test.cpp — the registry operations, the dispatcher's argument rules, removal racing other calls, and
// several calls at once.

#include "store/stores_test_support.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace stores_test;
using namespace std::chrono_literals;

// The four empty fixtures only give the tests separate suite names. Each test still gets its own
// StoresTest object, and so its own temporary folder and its own Stores.
class StoresRegistry : public StoresTest {};
class StoresDispatch : public StoresTest {};
class StoresRemoval : public StoresTest {};
class StoresConcurrency : public StoresTest {};

// SetUp has already built the Stores when the body starts, so the first check sees what
// construction alone leaves on disk.
TEST_F(StoresRegistry, FreshInstallIsMadeByTheFirstListNotByConstruction) {
    EXPECT_FALSE(std::filesystem::exists(folder()));
    EXPECT_EQ(ok({{"op", "list"}}), Value::array());
    EXPECT_TRUE(std::filesystem::exists(folder() / "tolvo-stores.db"));
}

TEST_F(StoresRegistry, OpenGivesOneIdPerIdentityAndMakesTheConfiguredDatabase) {
    auto id = open("s", "db", "docs");
    EXPECT_EQ(open("s", "db", "docs"), id);
    auto other = open("s", "db", "blobs");
    EXPECT_GT(other, id);
    // Empty strings are accepted as an identity of their own; only absent or non-string fields are
    // refused.
    EXPECT_GT(open("", "", ""), other);

    // The file, its schema and its settings exist at once, before any per-store operation.
    ASSERT_TRUE(std::filesystem::exists(store_file(id)));
    // Tables and indexes are both listed. The filter drops the objects SQLite names itself, and
    // the ordering makes the result comparable with a fixed list.
    auto names = query(id, "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
    std::vector<Value> expected = {
        "content", "entries", "idx_entries_doc", "idx_entries_scan", "idx_entries_type_created", "store_meta"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(query(id, "PRAGMA journal_mode"), std::vector<Value>{"wal"});
    EXPECT_EQ(scalar(id, "PRAGMA auto_vacuum"), 2);  // incremental
    // This setting and the busy timeout belong to a connection, not to the file. The checks mean
    // something only because scalar reads through the store's own connection.
    EXPECT_EQ(scalar(id, "PRAGMA synchronous"), 1);  // normal
    // The limit is in bytes: 64 * 1024 * 1024.
    EXPECT_EQ(scalar(id, "PRAGMA journal_size_limit"), 67108864);
    EXPECT_EQ(scalar(id, "PRAGMA busy_timeout"), 5000);
}

TEST_F(StoresRegistry, ListIsInIdOrderWithoutIdsAndCountsMissingFilesAsZero) {
    auto a = open("a");
    auto b = open("b", "x", "k");
    ok(req("write", a, {{"writes", {{{"op", "setMeta"}, {"key", "k"}, {"value", std::string(5000, 'v')}}}}}));
    // The row for b stays registered while its files go. Removing a name that does not exist just
    // returns false, so absent journal files do no harm here.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(store_file(b).string() + suffix);

    auto list = ok({{"op", "list"}});
    ASSERT_EQ(list.size(), 2u);
    std::vector<std::string> keys;
    // Keys are gathered in iteration order, so the comparison fixes the order of the fields as
    // well as the absence of an id.
    for (const auto& [key, value] : list[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"scope", "dbId", "kind", "bytes"}));
    EXPECT_EQ(list[0]["scope"], "a");
    EXPECT_GT(list[0]["bytes"].get<std::uint64_t>(), 5000u);
    EXPECT_EQ(common::json::dump(list[1]), R"({"scope":"b","dbId":"x","kind":"k","bytes":0})");
}

TEST_F(StoresRegistry, DeletionsRemoveFilesRowsAndIdsForGood) {
    // The four stores make the counts below traceable: a/one matches a1 and a1b, giving 2; the
    // rest of scope a is a2, giving 1; deleteAll then finds only b, giving 1.
    auto a1 = open("a", "one", "docs");
    auto a1b = open("a", "one", "blobs");
    auto a2 = open("a", "two", "docs");
    auto b = open("b", "one", "docs");
    // Leaves a value in a2, so that the null read at the end proves the reopened identity did not
    // inherit old data.
    ok(req("write", a2, {{"writes", {{{"op", "setMeta"}, {"key", "k"}, {"value", "v"}}}}}));

    EXPECT_EQ(ok({{"op", "deleteStores"}, {"scope", "a"}, {"dbId", "one"}}), 2);  // every kind of that database
    for (auto id : {a1, a1b}) {
        EXPECT_FALSE(std::filesystem::exists(store_file(id)));
        EXPECT_EQ(fails(req("countEntries", id)), "store " + std::to_string(id) + " is not registered");
    }
    EXPECT_EQ(ok({{"op", "deleteStores"}, {"scope", "a"}, {"dbId", ""}}), 1);  // "" means the whole scope
    // A scope that matches nothing is answered with 0, not with an error, and dbId may be left
    // out.
    EXPECT_EQ(ok({{"op", "deleteStores"}, {"scope", "nobody"}}), 0);
    EXPECT_EQ(ok({{"op", "deleteAll"}}), 1);
    EXPECT_EQ(ok({{"op", "deleteAll"}}), 0);
    EXPECT_EQ(ok({{"op", "list"}}), Value::array());
    for (auto id : {a2, b}) {
        for (const char* suffix : {"", "-wal", "-shm"}) {
            EXPECT_FALSE(std::filesystem::exists(store_file(id).string() + suffix));
        }
    }

    // The same identity comes back under a larger id, empty.
    auto again = open("a", "two", "docs");
    // b had the highest id so far and no store is registered any more, so a larger id here shows
    // that ids are not reused even after the registry is emptied.
    EXPECT_GT(again, b);
    EXPECT_EQ(ok(req("getMeta", again, {{"key", "k"}})), nullptr);
}

TEST_F(StoresRegistry, RemovingAStoreWhoseFilesAreGoneStillCountsAndUnregistersIt) {
    auto id = open("s");
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(store_file(id).string() + suffix);
    auto removed = stores().remove({id, id + 100});
    ASSERT_TRUE(removed) << removed.error();
    // The count follows the ids passed in: id + 100 was never handed out by this test, yet it is
    // counted beside the real store.
    EXPECT_EQ(*removed, 2u);
    EXPECT_EQ(ok({{"op", "list"}}), Value::array());
}

TEST_F(StoresRegistry, ResetRollsBackOnlyTransactionsLeftOpen) {
    auto idle = open("idle");
    auto busy = open("busy");
    {
        // The capture lives only in this block, so the second one below starts with no lines from
        // this reset. Both stores are registered but neither has a transaction, so nothing may be
        // logged.
        StoreLog log;
        EXPECT_EQ(ok({{"op", "reset"}}), nullptr);
        EXPECT_EQ(log.text(), "");
    }
    ok(req("begin", busy));
    // With the transaction from begin still open, in_transaction runs the batch directly and does
    // not commit, so this value is stored only provisionally.
    ok(req("write", busy, {{"writes", {{{"op", "setMeta"}, {"key", "k"}, {"value", "v"}}}}}));
    StoreLog log;
    EXPECT_EQ(ok({{"op", "reset"}}), nullptr);
    // Exactly one line is expected, which also shows that the idle store was passed over.
    EXPECT_EQ(log.text(),
              "[tolvo_desktop_lib::store] [warning] rolling back a store transaction the previous page left open\n");
    EXPECT_EQ(ok(req("getMeta", busy, {{"key", "k"}})), nullptr);
    EXPECT_EQ(ok(req("rollback", busy)), nullptr);  // nothing left to roll back
    EXPECT_EQ(ok(req("countEntries", idle)), 0);
}

TEST_F(StoresDispatch, MalformedRequestsFailWithTheirTextAndChangeNoFile) {
    auto id = open("s");
    ok(req("write", id, {{"writes", {{{"op", "setMeta"}, {"key", "k"}, {"value", "v"}}}}}));
    // Taken after the store and its first write exist, so the comparison after the loop covers
    // only the effect of the refused requests.
    auto before = snapshot(root_);
    auto store = std::to_string(id);
    struct Case {
        std::string header;
        std::string error;
    };
    // The rows also pin the order of the checks: op first, then store, then registration, then the
    // op's name, then its own arguments. Thus frobnicate reports a missing store without one, an
    // unregistered store with 999, and an unknown op only with a real id. 9223372036854775808 is
    // one more than a signed 64-bit integer holds and counts as missing, whereas -1 fits and gets
    // as far as the registration check.
    const Case cases[] = {
        {R"({})", "store call: missing op"},
        {R"(null)", "store call: missing op"},
        {R"([{"op":"list"}])", "store call: missing op"},
        {R"({"op":7})", "store call: missing op"},
        {R"({"op":"open","dbId":"d","kind":"k"})", "store call: missing scope"},
        {R"({"op":"open","scope":"s","dbId":5,"kind":"k"})", "store call: missing dbId"},
        {R"({"op":"open","scope":"s","dbId":"d"})", "store call: missing kind"},
        {R"({"op":"deleteStores","dbId":"d"})", "store call: missing scope"},
        {R"({"op":"getMeta","key":"k"})", "store call: missing store"},
        {R"({"op":"getMeta","key":"k","store":1.5})", "store call: missing store"},
        {R"({"op":"getMeta","key":"k","store":"1"})", "store call: missing store"},
        {R"({"op":"getMeta","key":"k","store":9223372036854775808})", "store call: missing store"},
        {R"({"op":"frobnicate"})", "store call: missing store"},
        {R"({"op":"frobnicate","store":999})", "store 999 is not registered"},
        {R"({"op":"getMeta","key":"k","store":-1})", "store -1 is not registered"},
        {R"({"op":"frobnicate","store":)" + store + "}", "store call: unknown op frobnicate"},
        {R"({"op":"Open ","store":)" + store + "}", "store call: unknown op Open "},
        {R"({"op":"getMeta","store":)" + store + "}", "store call: missing key"},
        {R"({"op":"write","store":)" + store + R"(,"writes":[{"op":"setMeta","key":"k","value":1}]})",
         "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fails(json(c.header.c_str()), "ignored body"), c.error) << c.header;
    }
    EXPECT_EQ(snapshot(root_), before);
    EXPECT_EQ(ok(req("getMeta", id, {{"key", "k"}})), "v");
}

TEST_F(StoresDispatch, AFailureInsideAStoreLockRefusesLaterCallsOnThatStore) {
    auto id = open("s");
    auto other = open("t");
    // Taking the connection directly lets the test hold the store's lock itself, which no request
    // would do beyond its own call.
    auto store = stores().connection(id);
    ASSERT_TRUE(store) << store.error();
    // The exception leaves the block while the guard is alive, so the guard is destroyed during
    // unwinding. That is what marks the lock as poisoned; the exception itself is of no further
    // interest and is swallowed.
    try {
        auto held = (*store)->hold();
        throw std::runtime_error("failed inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(fails(req("countEntries", id)), "poisoned lock: another task failed inside");
    // Poisoning stays with the one store; its neighbour in the same registry keeps answering.
    EXPECT_EQ(ok(req("countEntries", other)), 0);
}

// An operation that reaches a store while the store is being removed must neither open it again (re-creating the
// deleted file under a removed id) nor write into the deleted files and report success.
TEST_F(StoresRemoval, ACallArrivingDuringRemovalFailsAndRecreatesNothing) {
    auto id = open("s");
    auto store = stores().connection(id);
    ASSERT_TRUE(store) << store.error();
    auto held = (*store)->hold();  // keeps the removal waiting at the store's lock
    ASSERT_TRUE(held);

    // Starting from a failure means a thread that never stored its result cannot pass for a
    // success. Both results are read only after the joins, so they need no lock.
    Result<std::size_t> removed = common::fail("not run");
    std::thread remover([&] { removed = stores().remove({id}); });
    // Gives the remover time to reach the held lock before the writer starts. The order matters,
    // because the write is expected to find the store already being removed.
    std::this_thread::sleep_for(100ms);
    Result<std::pair<Value, std::string>> written = common::fail("not run");
    std::thread writer([&] {
        written = call(req("write", id, {{"writes", {{{"op", "setMeta"}, {"key", "k"}, {"value", "v"}}}}}));
    });
    std::this_thread::sleep_for(100ms);
    { auto release = std::move(held).value(); }
    // The guard was moved into the block above and destroyed there. Joining while still holding it
    // would deadlock, since the remover waits for that lock.
    remover.join();
    writer.join();

    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, 1u);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "store " + std::to_string(id) + " is not registered");
    EXPECT_FALSE(std::filesystem::exists(store_file(id)));
    EXPECT_EQ(fails(req("countEntries", id)), "store " + std::to_string(id) + " is not registered");
    EXPECT_EQ(ok({{"op", "list"}}), Value::array());
}

TEST_F(StoresRemoval, AConnectionTakenBeforeRemovalIsRetired) {
    auto id = open("s");
    auto store = stores().connection(id);
    ASSERT_TRUE(store);
    ASSERT_TRUE(stores().remove({id}));
    // The shared pointer keeps the connection object alive past the removal, so it is hold() that
    // has to refuse: it returns the store's text instead of a guard.
    auto held = (*store)->hold();
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(), "store " + std::to_string(id) + " is not registered");
    EXPECT_FALSE(std::filesystem::exists(store_file(id)));
}

// Writes racing the removal of their store, many times over: whichever comes first, the removed store stays
// removed, and a write either finished before the removal or failed with the store's text.
TEST_F(StoresRemoval, WritesRacingRemovalNeverLeaveAStoreBehind) {
    for (int round = 0; round < 40; ++round) {
        auto id = open("race", std::to_string(round));
        auto expected_error = "store " + std::to_string(id) + " is not registered";
        // The writers spin on this flag, so that all four start together with the removal and not
        // one by one as their threads are created.
        std::atomic<bool> go{false};
        // One slot per writer, sized before any thread starts, so the threads never touch the same
        // string and the test thread reads them only after joining.
        std::vector<std::string> errors(4);
        std::vector<std::thread> writers;
        for (int w = 0; w < 4; ++w) {
            // The writer's number is captured by value because the loop variable changes while the
            // threads run.
            writers.emplace_back([&, w] {
                while (!go) std::this_thread::yield();
                for (int i = 0; i < 5; ++i) {
                    auto reply =
                        call(req("write", id, {{"writes", {{{"op", "setMeta"}, {"key", "k"}, {"value", "v"}}}}}));
                    if (!reply) errors[w] = reply.error();
                }
            });
        }
        go = true;
        auto removed = call({{"op", "deleteStores"}, {"scope", "race"}, {"dbId", std::to_string(round)}});
        // Joined before any ASSERT: a failing ASSERT returns from the test, and destroying a
        // thread that is still joinable ends the process.
        for (auto& t : writers) t.join();
        ASSERT_TRUE(removed) << removed.error();
        EXPECT_EQ(removed->first, 1);
        // An empty slot means that all five writes of that thread finished before the removal.
        for (const auto& e : errors) EXPECT_TRUE(e.empty() || e == expected_error) << e;
        EXPECT_FALSE(std::filesystem::exists(store_file(id))) << "round " << round;
        EXPECT_EQ(fails(req("countEntries", id)), expected_error);
    }
    EXPECT_EQ(ok({{"op", "list"}}), Value::array());
}

TEST_F(StoresRemoval, OpenRacingTheRemovalOfItsIdentityGetsALiveStore) {
    for (int round = 0; round < 20; ++round) {
        // Uses the default database and kind of the helper, which the opener thread spells out
        // below, so both name the same identity.
        auto first = open("again");
        Result<std::pair<Value, std::string>> opened = common::fail("not run");
        std::thread opener([&] {
            opened = call({{"op", "open"}, {"scope", "again"}, {"dbId", "db"}, {"kind", "docs"}});
        });
        ASSERT_TRUE(call({{"op", "deleteStores"}, {"scope", "again"}}));
        opener.join();
        ASSERT_TRUE(opened) << opened.error();
        auto id = opened->first.get<std::int64_t>();
        // Either the open came first (and its store was then removed) or it got the identity's new store.
        if (id == first) {
            EXPECT_EQ(fails(req("countEntries", id)), "store " + std::to_string(id) + " is not registered");
        } else {
            EXPECT_EQ(ok(req("countEntries", id)), 0);
            // Removes the new store, so that the next round's open has to make one and does not
            // just return this one.
            ASSERT_TRUE(call({{"op", "deleteAll"}}));
        }
    }
}

TEST_F(StoresConcurrency, ManyCallsAtOnceOnSeveralStores) {
    constexpr int threads = 8, per_thread = 40, store_count = 4;
    std::vector<std::int64_t> ids;
    for (int s = 0; s < store_count; ++s) ids.push_back(open("c", std::to_string(s)));

    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                // Staggers the threads over the stores: thread 3 at step 2 uses store 5 % 4 = 1.
                // Over 40 steps each thread visits every store 10 times, which makes 80 entries
                // per store.
                auto id = ids[static_cast<std::size_t>((t + i) % store_count)];
                // The name is unique to thread and step and also serves as the content hash, so
                // each insert stores new content and really reads its one byte from the body.
                std::string entry = "t" + std::to_string(t) + "-" + std::to_string(i);
                Value write = {{"op", "insertEntry"}, {"id", entry},          {"metaJson", "{}"}, {"offset", 0},
                               {"length", 1},         {"contentHash", entry}, {"docId", "d"},     {"entryType", "x"},
                               {"createdAt", i},      {"receiptOrder", i}};
                if (!call(req("write", id, {{"writes", {write}}}), "b")) ++failures;
                if (!call(req("hasEntry", id, {{"id", entry}}))) ++failures;
                // Reopens an identity that already exists while others write to it; the final list
                // size shows that no second store came of it.
                if (!call(
                        {{"op", "open"}, {"scope", "c"}, {"dbId", std::to_string(t % store_count)}, {"kind", "docs"}}))
                    ++failures;
                if (i % 10 == 0 && !call({{"op", "list"}})) ++failures;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures, 0);
    std::int64_t total = 0;
    for (auto id : ids) total += ok(req("countEntries", id)).get<std::int64_t>();
    // 8 * 40 = 320. The total is checked besides the failures because an insert whose id already
    // exists is ignored and still answers success.
    EXPECT_EQ(total, threads * per_thread);
    EXPECT_EQ(ok({{"op", "list"}}).size(), static_cast<std::size_t>(store_count));
}

}  // namespace
