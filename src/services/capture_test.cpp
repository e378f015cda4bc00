// The region rules, which overlays go into a capture, and the one-shot wait of each snapshot.
#include "services/capture.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <thread>

namespace capture {
namespace {

using common::json::Value;
using namespace std::chrono_literals;

Value parse(std::string_view text) { return common::json::parse(text).value(); }

// Each text goes through parsing, decoding and the range check in turn, and a row says how far it
// has to get: width 0.5 decodes but is out of range, while [1, 2, 3] never becomes a region.
TEST(Region, DecodedAndChecked) {
    struct Case {
        const char* json;
        bool decodes;
        bool ok;
    };
    // clang-format off
    const Case cases[] = {
        {R"({"x":0,"y":0,"width":1,"height":1})", true, true},
        {R"({"x":-20000,"y":20000,"width":20000,"height":20000})", true, true},
        {R"([1.5, 2.5, 3, 4])", true, true},                                   // the positional form
        {R"({"x":0,"y":0,"width":0.5,"height":10})", true, false},
        {R"({"x":20000.5,"y":0,"width":10,"height":10})", true, false},
        {R"({"x":0,"y":-20000.01,"width":10,"height":10})", true, false},
        {R"({"x":0,"y":0,"width":20001,"height":10})", true, false},
        {R"({"x":0,"y":0,"width":10,"height":0})", true, false},
        {R"({"x":0,"y":0,"width":10,"height":1e400})", false, false},           // not a finite JSON number
        {R"({"x":0,"y":0,"width":10})", false, false},                          // a key missing
        {R"({"x":"0","y":0,"width":10,"height":10})", false, false},            // not a number
        {R"([1, 2, 3])", false, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        auto parsed = common::json::parse(c.json);
        // 1e400 overflows a double; whether the parser or the decoder refuses it, the row counts
        // as not decoded.
        if (!parsed) {
            EXPECT_FALSE(c.decodes) << c.json;
            continue;
        }
        auto region = common::json::decode<Region>(*parsed);
        ASSERT_EQ(bool(region), c.decodes) << c.json;
        if (region) {
            EXPECT_EQ(region_ok(*region), c.ok) << c.json;
        }
    }
}

TEST(Capture, TakesTheMainRegionThenEveryOverlappingOverlayWhole) {
    // The region spans 100 to 500 across and 50 to 350 down. "partly" starts at 450, 300, so only
    // a 50 by 50 corner lies inside, yet its frame comes back as 200 by 200.
    const Region region{100, 50, 400, 300};
    // clang-format off
    const std::vector<std::pair<std::string, web_tiles::Rect>> overlays = {
        {"inside", {150, 60, 50, 40}},
        {"touching", {500, 60, 50, 40}},    // its left edge is the region's right edge
        {"above", {150, 10, 50, 40}},       // its bottom edge is the region's top edge
        {"partly", {450, 300, 200, 200}},   // reaches past the region: taken with its whole frame
        {"failing", {120, 70, 10, 10}},
        {"gone", {120, 70, 10, 10}},
    };
    // clang-format on
    std::vector<std::pair<std::string, bool>> asked;
    Shoot shoot = [&](const std::string& label, std::optional<platform::SnapRect> rect) -> Result<std::string> {
        // Records whether a rectangle came along: the main view is cut to one, an overlay gets
        // none and is taken whole.
        asked.emplace_back(label, rect.has_value());
        if (label == "main") {
            EXPECT_EQ(rect->x, 100);
            EXPECT_EQ(rect->height, 300);
        }
        if (label == "failing") return common::fail("the snapshot timed out");
        return "png of " + label;
    };
    // Has to exist before `compose` runs so that the warning about the failed overlay is caught.
    testing_support::LogCapture log({"tolvo_desktop_lib::capture"});
    auto out = compose(region, overlays, shoot, [](const std::string& label) { return label != "gone"; });
    ASSERT_TRUE(out) << out.error();
    // "touching" and "above" drop out on geometry and "gone" on the existence check, so none of
    // them costs a snapshot; "failing" is asked for and is absent only from the result.
    const std::vector<std::pair<std::string, bool>> expected = {
        {"main", true}, {"inside", false}, {"partly", false}, {"failing", false}};
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(out->dump(), parse(R"({"main":{"x":100.0,"y":50.0,"width":400.0,"height":300.0,"png":"cG5nIG9mIG1haW4="},
        "overlays":[{"x":150.0,"y":60.0,"width":50.0,"height":40.0,"png":"cG5nIG9mIGluc2lkZQ=="},
                    {"x":450.0,"y":300.0,"width":200.0,"height":200.0,"png":"cG5nIG9mIHBhcnRseQ=="}]})")
                               .dump());
    EXPECT_NE(log.text().find("capture: overlay failing failed: the snapshot timed out"), std::string::npos);
}

TEST(Capture, AFailingMainSnapshotFailsTheCapture) {
    Shoot shoot = [](const std::string&, std::optional<platform::SnapRect>) -> Result<std::string> {
        return common::fail("WebKit returned no image");
    };
    // The overlay overlaps and exists, yet the main snapshot's error comes back unchanged in place
    // of a partial picture.
    auto out = compose({0, 0, 10, 10}, {{"o", {0, 0, 5, 5}}}, shoot, [](const std::string&) { return true; });
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "WebKit returned no image");
}

TEST(OneShot, AnswerDropOrTimeOut) {
    auto answered = wait_for_answer([](Done done) { std::thread([done] { done(std::string("png")); }).detach(); }, 5s);
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, "png");

    // Answered inside `begin`, before the wait starts: the slot keeps the answer, and no lock is
    // held there that `send` would block on.
    auto failed = wait_for_answer([](Done done) { done(common::fail("WebKit returned no image")); }, 5s);
    EXPECT_EQ(failed.error(), "WebKit returned no image");

    // Only the first answer counts.
    auto twice = wait_for_answer(
        [](Done done) {
            done(std::string("first"));
            done(std::string("second"));
        },
        5s);
    EXPECT_EQ(*twice, "first");

    // The thread's closure holds the last `Done`; when it is destroyed uncalled, the sender goes
    // with it and the wait ends without using up its 5 s.
    auto dropped = wait_for_answer([](Done done) { std::thread([d = std::move(done)] {}).detach(); }, 5s);
    EXPECT_EQ(dropped.error(), "the snapshot was dropped");

    // A completion after the time-out finds nobody waiting and goes nowhere.
    Done kept;
    auto start = std::chrono::steady_clock::now();
    // `kept` keeps the sender alive, so no drop is reported and only the deadline can end this
    // wait.
    auto late = wait_for_answer([&](Done done) { kept = done; }, 50ms);
    EXPECT_EQ(late.error(), "the snapshot timed out");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    // The sender still shares the slot, so this late answer is written to live memory although
    // `wait_for_answer` has returned.
    kept(std::string("late"));
}

}  // namespace
}  // namespace capture
