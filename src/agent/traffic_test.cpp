/*
 * Checks the call log and the helpers that shape its entries, using fixed times and whole JSON
 * texts, so the order of fields and the absence of a field count too. A call enters the log
 * through start_call, whose id is later handed to finish_call; events go in complete through add.
 * Statistics are asserted separately from the entries, because they outlive entries that are
 * pushed out. Each test builds its own objects, so none depends on another having run.
 */
#include "agent/traffic.h"

#include <gtest/gtest.h>

namespace agent::traffic {
namespace {

std::string dump(const Value& v) { return common::json::dump(v); }

// The call takes id 1 and the events ids 2 to 1001, which makes 1001 entries for 1000 places, so
// the call is the one that goes.
TEST(CallLog, KeepsTheNewestThousandAndCountsOn) {
    CallLog log(5);
    std::uint64_t first = log.start_call(1, "c", "t", Value::object(), false, 10);
    for (int i = 0; i < 1000; ++i) log.add(LogEntry::event(Kind::tools_list, "x"), 11);
    EXPECT_EQ(log.entries().size(), 1000u);
    EXPECT_EQ(log.entries().front().id, 2u);
    // This note pushes out entry 2, a tools_list event. The total below still says 1000, so it
    // cannot come from counting the entries that are left.
    EXPECT_EQ(log.add(LogEntry::event(Kind::note, "n"), 12), 1002u);
    // The dropped call's end records nothing.
    log.finish_call(first, Outcome::ok("r"), 3, 20);
    auto stats = log.stats();
    EXPECT_EQ(dump(stats["totals"]), R"({"calls":0,"errors":0,"toolsLists":1000,"listChanged":0})");
    EXPECT_EQ(stats["tools"].size(), 0u);
}

// Ids 1 and 2 are used up before the clearing, so its note gets 3. The cleared call's end must
// change neither the note nor the fresh totals.
TEST(CallLog, ClearingLeavesOneNoteAndContinuesIds) {
    CallLog log(5);
    log.add(LogEntry::event(Kind::list_changed, "x"), 6);
    std::uint64_t call = log.start_call(1, "c", "t", Value::object(), true, 7);
    log.clear(100);
    log.finish_call(call, Outcome::ok(1), 3, 120);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(dump(log.entries().front().json()),
              R"({"id":3,"at":100,"kind":"note","status":"info","title":"log cleared"})");
    EXPECT_EQ(
        dump(log.stats()),
        R"({"since":100,"totals":{"calls":0,"errors":0,"toolsLists":0,"listChanged":0},"tools":[],"clients":[]})");
}

// The flag given to start_call decides what the entry keeps. Without it the arguments and a tool's
// own error message are left out, while the code, the duration (20 - 10 = 10) and the byte count
// stay. A gateway failure keeps its message even then.
TEST(CallLog, PayloadsFollowTheSettingAtTheStart) {
    CallLog log(0);
    Value args = common::json::parse(R"({"q":1})").value();
    auto off_ok = log.start_call(1, "c", "t", args, false, 10);
    auto off_tool = log.start_call(1, "c", "t", args, false, 10);
    auto off_gateway = log.start_call(1, "c", "t", args, false, 10);
    auto on_tool = log.start_call(1, "c", "t", args, true, 10);
    log.finish_call(off_ok, Outcome::ok("r"), 1, 20);
    log.finish_call(off_tool, Outcome::tool_error("boom", "FAILED"), 1, 20);
    log.finish_call(off_gateway, Outcome::gateway_failure("late", "TIMEOUT"), 1, 20);
    log.finish_call(on_tool, Outcome::tool_error("boom", "X"), 1, 20);
    const char* expected[] = {
        R"({"id":1,"at":10,"kind":"call","status":"ok","title":"t","sessionId":1,"client":"c","tool":"t","durationMs":10,"bytes":1,"payloadOmitted":true})",
        R"({"id":2,"at":10,"kind":"call","status":"error","title":"t","sessionId":1,"client":"c","tool":"t","code":"FAILED","durationMs":10,"bytes":1,"payloadOmitted":true})",
        R"({"id":3,"at":10,"kind":"call","status":"error","title":"t","sessionId":1,"client":"c","tool":"t","error":"late","code":"TIMEOUT","durationMs":10,"bytes":1,"payloadOmitted":true})",
        R"({"id":4,"at":10,"kind":"call","status":"error","title":"t","sessionId":1,"client":"c","tool":"t","args":{"q":1},"error":"boom","code":"X","durationMs":10,"bytes":1})",
    };
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(dump(log.entries()[i].json()), expected[i]);
    EXPECT_EQ(log.entries()[3].summary()["hasPayload"], true);
    EXPECT_FALSE(log.entries()[3].summary().contains("args"));
    EXPECT_EQ(log.entries()[0].summary()["hasPayload"], false);
}

TEST(CallLog, StatisticsAndTheirOrder) {
    CallLog log(0);
    // All calls start at 1000, so `ms` is exactly the duration and 1000 + ms the time of the end.
    auto run = [&](const char* tool, const char* client, std::uint64_t ms, bool fail) {
        auto id = log.start_call(1, client, tool, Value::object(), false, 1000);
        log.finish_call(id, fail ? Outcome::tool_error("e", "E") : Outcome::ok(1), 10, 1000 + ms);
    };
    run("solo", "a", 120, false);
    for (int i = 0; i < 3; ++i) run("zeta", "b", 10, i == 0);
    for (int i = 0; i < 3; ++i) run("beta", "b", 10, false);
    for (int i = 0; i < 4; ++i) run("most", "a", 10 * (i + 1), false);
    auto stats = log.stats();
    std::vector<std::string> order;
    for (const auto& row : stats["tools"]) order.push_back(row["tool"]);
    // More calls come first and equal counts go by name: most 4, then beta before zeta with 3
    // each, then solo 1.
    EXPECT_EQ(order, (std::vector<std::string>{"most", "beta", "zeta", "solo"}));
    // `lastAt` is the time of the end, 1000 + 120, not of the start.
    EXPECT_EQ(
        dump(stats["tools"][3]),
        R"({"tool":"solo","calls":1,"errors":0,"errorRate":0.0,"avgMs":120,"p50Ms":120,"p95Ms":120,"maxMs":120,"avgBytes":10,"lastAt":1120})");
    EXPECT_EQ(stats["tools"][0]["p50Ms"], 30);  // 10,20,30,40: index 2
    EXPECT_EQ(stats["tools"][0]["p95Ms"], 40);
    EXPECT_DOUBLE_EQ(stats["tools"][2]["errorRate"].get<double>(), 1.0 / 3);
    // Client b made 3 + 3 = 6 calls and a made 1 + 4 = 5.
    EXPECT_EQ(stats["clients"][0]["client"], "b");
    EXPECT_EQ(dump(stats["totals"]), R"({"calls":11,"errors":1,"toolsLists":0,"listChanged":0})");
}

TEST(Clip, LimitIsFiftyThousandCharacters) {
    std::string exact(49998, 'a');  // "\"" + 49,998 + "\"" = 50,000 characters of JSON text
    // Compared as booleans: a failure must not print 50,000 characters.
    EXPECT_TRUE(clip(Value(exact)) == Value(exact));
    // With both quotes this is 50,001 characters of JSON text. The cut drops the closing quote,
    // and the result is a string holding the shortened JSON text.
    Value over = Value(exact + "a");
    EXPECT_TRUE(clip(over) == Value("\"" + exact + "a\u2026 (1 more characters)"));
    std::string umlauts;
    // Each of these characters takes two bytes in UTF-8, so the 50,000 that are kept are 100,000
    // bytes.
    for (int i = 0; i < 50001; ++i) umlauts += "\u00e4";
    EXPECT_TRUE(clip_text(umlauts) == umlauts.substr(0, 100000) + "\u2026 (1 more characters)");
    EXPECT_EQ(clip_text("short"), "short");
}

// {"q":"ä"} has 9 characters but 10 bytes. Values count as JSON text, so "xyz" is 5 with its
// quotes, while the error is plain text and counts 3. The code is not redacted.
TEST(Redaction, CountsCharactersNotBytes) {
    LogEntry entry;
    entry.args = common::json::parse(R"({"q":"ä"})").value();
    entry.result = Value("xyz");
    entry.error = "bad";
    entry.code = "C";
    auto r = entry.redacted();
    EXPECT_EQ(r.args, Value("[redacted: 9 chars]"));
    EXPECT_EQ(r.result, Value("[redacted: 5 chars]"));
    EXPECT_EQ(r.error, "[redacted: 3 chars]");
    EXPECT_EQ(r.code, "C");
}

TEST(IsoTime, ProlepticUtc) {
    EXPECT_EQ(iso_time(0), "1970-01-01T00:00:00.000Z");
    // A leap day in a century year: 2000 is divisible by 400, so 29 February exists.
    EXPECT_EQ(iso_time(951782400000), "2000-02-29T00:00:00.000Z");
    EXPECT_EQ(iso_time(1797553948123), "2026-12-18T00:32:28.123Z");
}

}  // namespace
}  // namespace agent::traffic
