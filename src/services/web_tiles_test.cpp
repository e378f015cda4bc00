/*
 * Runs the web tiles' functions on fixed inputs, from reading a layout to the scripts sent to the
 * page, with neither a window nor a network. The apply tests pass through the same stages as the
 * program: layout entries are sanitised and stored, probe results are put in by hand, and one run
 * of apply is then judged by the calls a fake shell recorded, the value it returned and the state
 * left behind. Time is an argument, so half an hour passes by adding seconds to a fixed instant.
 * State carries over from run to run within a test, so the order of steps in each test matters.
 */
#include "services/web_tiles.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace web_tiles {
namespace {

using common::json::Value;
using namespace std::chrono_literals;

Value parse(std::string_view text) { return common::json::parse(text).value(); }

// Builds one layout entry by pasting the arguments into JSON text. Nothing is escaped, so an id or
// URL with a quote or backslash would break the parse. `clip` and `visible` are raw JSON, which
// lets a test pass a number or a quoted string where a boolean belongs.
Value entry(std::string id, std::string url, std::string clip = R"({"x":10,"y":20,"w":300,"h":200})",
            std::string visible = "true") {
    return parse(R"({"id":")" + id + R"(","url":")" + url + R"(","frame":{"x":0,"y":0,"w":400,"h":300},"clip":)" +
                 clip + R"(,"visible":)" + visible + "}");
}

TEST(FiniteRect, Cases) {
    struct Case {
        const char* json;
        std::optional<Rect> want;
    };
    // clang-format off
    const Case cases[] = {
        {R"({"x":1,"y":2,"w":3,"h":4})", Rect{1, 2, 3, 4}},
        {R"({"x":100000,"y":-100000,"w":0,"h":0})", Rect{100000, -100000, 0, 0}},
        {R"({"x":100000.01,"y":0,"w":0,"h":0})", std::nullopt},
        {R"({"x":2.5,"y":-2.5,"w":-0.4,"h":0.5})", Rect{3, -3, 0, 1}},
        {R"({"x":0,"y":0,"w":-0.5,"h":0})", std::nullopt},
        {R"({"x":0,"y":0,"w":1})", std::nullopt},
        {R"({"x":"0","y":0,"w":1,"h":1})", std::nullopt},
        {R"([0,0,1,1])", std::nullopt},
        {R"(null)", std::nullopt},
        {R"({"x":1e400,"y":0,"w":1,"h":1})", std::nullopt},
    };
    // clang-format on
    for (const auto& c : cases) {
        auto v = common::json::parse(c.json);
        if (!v) {  // the reader refuses an infinite number itself
            // Text the parser refuses must belong to a case that expects no rectangle, so a slip
            // in the JSON of a sound case fails here instead of being passed over.
            EXPECT_FALSE(c.want) << c.json;
            continue;
        }
        EXPECT_EQ(finite_rect(*v), c.want) << c.json;
    }
}

TEST(SanitizeLayout, NotAnArrayIsEmpty) {
    // Anything but an array counts as a layout without tiles, not as an error.
    for (auto text : {R"({"a":1})", R"("tiles")", "null", "5"}) EXPECT_TRUE(sanitize_layout(parse(text)).empty());
}

TEST(SanitizeLayout, OnlyTheFirst64AreLookedAt) {
    Value seventy = Value::array();
    for (int i = 0; i < 70; ++i) seventy.push_back(entry("t" + std::to_string(i), "https://a.example/"));
    EXPECT_EQ(sanitize_layout(seventy).size(), 64u);
    // Spoils entries 0, 3, 6 and so on up to 27, all of them among the first 64.
    for (int i = 0; i < 10; ++i) seventy[i * 3]["url"] = "ftp://a.example/";
    auto kept = sanitize_layout(seventy);
    // 64 looked at less 10 spoiled leaves 54. Dropped entries still use up their place, so t64 to
    // t69 do not move up and t63 stays the last.
    EXPECT_EQ(kept.size(), 54u);
    EXPECT_EQ(kept.back().id, "t63");
}

TEST(SanitizeLayout, Ids) {
    std::string long_id;
    for (int i = 0; i < 250; ++i) long_id += "é";
    // Both ids are the same once cut to 200 characters, as the added x lies beyond the cut. The
    // second entry is therefore a duplicate, and the first one wins.
    Value tiles = Value::array({entry(long_id, "https://a.example/"), entry(long_id + "x", "https://b.example/")});
    auto kept = sanitize_layout(tiles);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].id, long_id.substr(0, 400));  // 200 two-byte characters
    EXPECT_EQ(kept[0].url, "https://a.example/");

    // An entry that is dropped does not claim its id; an empty or missing id is dropped.
    Value claim = Value::array({entry("a", "https://a.example/", R"({"x":0,"y":0,"w":-5,"h":1})"),
                                entry("a", "https://b.example/"), entry("", "https://c.example/")});
    // The fourth entry has a sound URL and clip and loses its id altogether, so only the missing
    // id can be the reason for dropping it.
    claim.push_back(entry("z", "https://d.example/"));
    claim.back().erase("id");
    kept = sanitize_layout(claim);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].url, "https://b.example/");
}

TEST(SanitizeLayout, Urls) {
    struct Case {
        std::string url;
        std::optional<std::string> stored;
    };
    const Case cases[] = {
        {"  https://a.example/x \u3000", "https://a.example/x"},
        {"HTTP://A.EXAMPLE:80", "http://a.example/"},
        {"ftp://a.example/", std::nullopt},
        {"about:blank", std::nullopt},
        {"/relative", std::nullopt},
        {"https://a.example/" + std::string(4096 - 18, 'a'), "https://a.example/" + std::string(4096 - 18, 'a')},
        {"https://a.example/" + std::string(4097 - 18 - 10, 'a') + std::string(10, ' '), std::nullopt},
    };
    for (const auto& c : cases) {
        Value one = Value::array({entry("a", "x")});
        // The URL is set on the parsed value, not pasted into the JSON text, so it reaches the
        // function exactly as the table has it.
        one[0]["url"] = c.url;
        auto kept = sanitize_layout(one);
        if (!c.stored) {
            EXPECT_TRUE(kept.empty()) << c.url;
            continue;
        }
        // Must stop the test on failure, since the next line reads the first element.
        ASSERT_EQ(kept.size(), 1u) << c.url;
        EXPECT_EQ(kept[0].url, *c.stored);
    }
}

// A tile is visible only when its flag is the JSON boolean true and its clip has an area. The
// string "true" and the number 1 do not count.
TEST(SanitizeLayout, Visible) {
    auto visible_of = [](std::string clip, std::string visible) {
        auto kept = sanitize_layout(Value::array({entry("a", "https://a.example/", clip, visible)}));
        // `at` throws when the entry was dropped, so each case also proves that an invisible tile
        // stays in the layout.
        return kept.at(0).visible;
    };
    EXPECT_TRUE(visible_of(R"({"x":0,"y":0,"w":1,"h":1})", "true"));
    EXPECT_FALSE(visible_of(R"({"x":0,"y":0,"w":0,"h":10})", "true"));
    EXPECT_FALSE(visible_of(R"({"x":0,"y":0,"w":10,"h":10})", R"("true")"));
    EXPECT_FALSE(visible_of(R"({"x":0,"y":0,"w":10,"h":10})", "1"));
}

// Records the shell calls; web views exist once created until closed.
struct FakeShell : TileShell {
    bool main = true;
    // Makes `create` answer with a failure. The attempt is recorded all the same, so a test can
    // see that it was made and with which label.
    bool fail_create = false;
    // Labels of the web views that exist now. Only a successful `create` adds one and only `close`
    // removes it; hiding leaves it in place, as `exists` must stay true for a hidden view.
    std::set<std::string> views;
    std::vector<std::string> calls;
    bool has_main_window() override { return main; }
    bool exists(const std::string& label) override { return views.contains(label); }
    Result<void> create(const std::string& id, const std::string& label, const std::string& url, Rect at) override {
        calls.push_back("create " + id + " " + label + " " + url + " " + std::to_string(at.x) + "," +
                        std::to_string(at.y) + " " + std::to_string(at.w) + "x" + std::to_string(at.h));
        if (fail_create) return common::fail("no web view today");
        views.insert(label);
        return {};
    }
    void hide(const std::string& label) override { calls.push_back("hide " + label); }
    void show(const std::string& label) override { calls.push_back("show " + label); }
    void set_bounds(const std::string& label, Rect r) override {
        // Only the position is recorded, so a test on this call cannot notice a wrong width or
        // height.
        calls.push_back("bounds " + label + " " + std::to_string(r.x) + "," + std::to_string(r.y));
    }
    void navigate(const std::string& label, const std::string& url) override {
        calls.push_back("navigate " + label + " " + url);
    }
    void close(const std::string& label) override {
        calls.push_back("close " + label);
        views.erase(label);
    }
    // Hands out the calls made since the last `take` and empties the record, so each expectation
    // covers just the runs in between.
    std::vector<std::string> take() { return std::exchange(calls, {}); }
};

struct ApplyTest : ::testing::Test {
    WebTiles state;
    FakeShell shell;
    // A made-up instant far enough from the clock's zero that a default `Instant{}` lies more than
    // the 1,800 fresh seconds before it.
    Instant t0 = Instant{} + 100000s;

    // The answer of `take_layout` is ignored, so `run` calls apply even when the layout has not
    // changed.
    void layout(std::vector<Value> entries) { take_layout(state, sanitize_layout(Value(entries))); }
    Applied run(Instant now) { return apply(state, now, shell); }
    // A blocked result for each URL, as a probe thread stores it.
    void blocked(std::initializer_list<std::string> urls, Instant at, bool value = true) {
        // With `value` false the stored result says that the page may be framed, so its tile needs
        // no overlay.
        for (const auto& u : urls) store_probe(state, u, value, at);
    }
};

TEST_F(ApplyTest, FirstBlockedTileWaitsForItsProbe) {
    // Has to exist before the first run, as the log text is checked further down.
    testing_support::LogCapture logs({"tolvo_desktop_lib::web_tiles"});
    layout({entry("a", "https://a.example/"), entry("b", "https://a.example/")});
    auto first = run(t0);
    EXPECT_EQ(first.probe_urls, std::vector<std::string>{"https://a.example/"});  // one URL, one probe
    EXPECT_FALSE(first.announce);
    EXPECT_TRUE(shell.take().empty());
    // The first run marked the probe as in flight, so the URL is not handed out again until
    // `store_probe` clears the mark.
    EXPECT_TRUE(run(t0).probe_urls.empty());  // in flight

    blocked({"https://a.example/"}, t0);
    auto second = run(t0 + 1s);
    EXPECT_EQ(shell.take(), (std::vector<std::string>{"create a webtile-1 https://a.example/ 10,20 300x200",
                                                      "create b webtile-2 https://a.example/ 10,20 300x200"}));
    ASSERT_TRUE(second.announce);
    EXPECT_EQ(*second.announce, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(second.added, (std::vector<std::string>{"a", "b"}));
    EXPECT_NE(logs.text().find("web tile a: overlay webtile-1 for https://a.example/"), std::string::npos);
    EXPECT_EQ(shown_overlays(state).size(), 2u);

    auto third = run(t0 + 2s);  // nothing changed: no calls, no announcement
    EXPECT_TRUE(shell.take().empty());
    EXPECT_FALSE(third.announce);
}

// A repeated layout is turned away, but an empty one is accepted each time, even when the stored
// layout is empty already.
TEST_F(ApplyTest, SameLayoutIsTakenOnceButEmptyAlways) {
    auto tiles = sanitize_layout(Value::array({entry("a", "https://a.example/")}));
    EXPECT_TRUE(take_layout(state, tiles));
    EXPECT_FALSE(take_layout(state, tiles));
    EXPECT_TRUE(take_layout(state, {}));
    EXPECT_TRUE(take_layout(state, {}));
}

TEST_F(ApplyTest, StaleResultIsProbedAgainWhileItStillCounts) {
    layout({entry("a", "https://a.example/")});
    run(t0);
    blocked({"https://a.example/"}, t0);
    // This run creates the overlay. Its calls are then thrown away, so the last check sees only
    // what the later runs do.
    run(t0);
    shell.take();
    // A result is fresh for less than 1,800 seconds: at 1,799 nothing is probed, and at exactly
    // 1,800 the URL comes back.
    EXPECT_TRUE(run(t0 + 1799s).probe_urls.empty());
    EXPECT_EQ(run(t0 + 1800s).probe_urls, std::vector<std::string>{"https://a.example/"});
    EXPECT_TRUE(shell.take().empty());  // the overlay stays in place meanwhile
}

// One tile leaves per run, a second apart, so the hidden overlays have distinct ages. With the
// fifth there would be five hidden, one over the limit of four, so webtile-1 is closed, and with
// the sixth webtile-2. The new one is hidden before the oldest is closed.
TEST_F(ApplyTest, SixLeavingTilesLeaveFourHidden) {
    std::vector<Value> all;
    for (int i = 1; i <= 6; ++i) {
        all.push_back(entry("t" + std::to_string(i), "https://" + std::to_string(i) + ".example/"));
        blocked({"https://" + std::to_string(i) + ".example/"}, t0);
    }
    layout(all);
    run(t0);
    shell.take();
    for (int i = 1; i <= 6; ++i) {
        all.erase(all.begin());
        layout(all);
        run(t0 + std::chrono::seconds(i));
        auto calls = shell.take();
        std::vector<std::string> want = {"hide webtile-" + std::to_string(i)};
        if (i >= 5) want.push_back("close webtile-" + std::to_string(i - 4));
        EXPECT_EQ(calls, want) << i;
    }
    EXPECT_EQ(state.inner.overlays.size(), 4u);
    EXPECT_TRUE(shown_overlays(state).empty());
}

TEST_F(ApplyTest, ReturningTileWithinTheHalfHourKeepsItsLabel) {
    blocked({"https://a.example/"}, t0);
    layout({entry("a", "https://a.example/")});
    run(t0);
    layout({});
    run(t0 + 1s);
    layout({entry("a", "https://a.example/")});
    run(t0 + 1800s);  // hidden 1,799 s; the stale result is probed again but still counts
    // The bounds are set before the view is shown, so it does not appear at a place from an
    // earlier layout.
    EXPECT_EQ(shell.take(), (std::vector<std::string>{"create a webtile-1 https://a.example/ 10,20 300x200",
                                                      "hide webtile-1", "bounds webtile-1 10,20", "show webtile-1"}));
    layout({});
    run(t0 + 1801s);
    layout({entry("a", "https://a.example/")});
    run(t0 + 3601s);  // hidden 1,800 s: closed, and the tile gets a new web view
    EXPECT_EQ(shell.take(), (std::vector<std::string>{"hide webtile-1", "close webtile-1",
                                                      "create a webtile-2 https://a.example/ 10,20 300x200"}));
}

// A tile with an empty clip still gets its web view, made at 1 by 1 point and hidden at once. When
// the clip gains an area, the same view is placed and shown under its old label.
TEST_F(ApplyTest, InvisibleTileKeepsItsOverlayHiddenAndReported) {
    blocked({"https://a.example/"}, t0);
    layout({entry("a", "https://a.example/", R"({"x":10,"y":20,"w":0,"h":200})")});
    auto first = run(t0);
    EXPECT_EQ(shell.take(),
              (std::vector<std::string>{"create a webtile-1 https://a.example/ 0,0 1x1", "hide webtile-1"}));
    EXPECT_TRUE(shown_overlays(state).empty());
    layout({entry("a", "https://a.example/")});
    run(t0);
    layout({entry("a", "https://a.example/", R"({"x":50,"y":20,"w":300,"h":200})")});
    run(t0);
    layout({entry("a", "https://a.example/", R"({"x":50,"y":20,"w":300,"h":200})", "false")});
    auto last = run(t0);
    EXPECT_EQ(shell.take(), (std::vector<std::string>{"bounds webtile-1 10,20", "show webtile-1",
                                                      "bounds webtile-1 50,20", "hide webtile-1"}));
    // Hiding changes nothing in the list of overlay tiles, so the page is not told again.
    EXPECT_FALSE(last.announce);
    EXPECT_EQ(state.inner.reported, std::vector<std::string>{"a"});
}

TEST_F(ApplyTest, UrlChangeSendsTheOverlayAndTheNewProbeDecides) {
    blocked({"https://a.example/"}, t0);
    layout({entry("a", "https://a.example/")});
    run(t0);
    // Stands for pages already loaded. Sending the overlay to another URL has to start the count
    // again from 0.
    state.inner.overlays["a"].loads = 3;
    // Stored before the layout changes, so that the very next run can decide on the new URL
    // without a probe of its own.
    blocked({"https://b.example/"}, t0);
    layout({entry("a", "https://b.example/")});
    run(t0);
    EXPECT_EQ(state.inner.overlays["a"].loads, 0u);
    // The new page allows framing, so the overlay is not kept among the hidden ones for a return:
    // it is hidden and closed in the same run.
    blocked({"https://c.example/"}, t0, false);
    layout({entry("a", "https://c.example/")});
    auto applied = run(t0);
    EXPECT_EQ(shell.take(),
              (std::vector<std::string>{"create a webtile-1 https://a.example/ 10,20 300x200",
                                        "navigate webtile-1 https://b.example/", "hide webtile-1", "close webtile-1"}));
    // An empty list is not the same as no announcement: the page has to learn that its last
    // overlay is gone.
    EXPECT_EQ(applied.announce, std::vector<std::string>{});
}

TEST_F(ApplyTest, ReorderAnnouncesAgainWithNothingAdded) {
    blocked({"https://a.example/", "https://b.example/"}, t0);
    layout({entry("a", "https://a.example/"), entry("b", "https://b.example/")});
    run(t0);
    layout({entry("b", "https://b.example/"), entry("a", "https://a.example/")});
    auto applied = run(t0);
    // The announcement follows the order of the layout, so a swap alone is a change. Both ids were
    // known to the page, so `added` stays empty.
    EXPECT_EQ(applied.announce, (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(applied.added.empty());
}

TEST_F(ApplyTest, FailedOrImpossibleCreationIsStillAnnounced) {
    testing_support::LogCapture logs({"tolvo_desktop_lib::web_tiles"});
    blocked({"https://a.example/"}, t0);
    shell.fail_create = true;
    layout({entry("a", "https://a.example/")});
    auto first = run(t0);
    EXPECT_EQ(first.announce, std::vector<std::string>{"a"});
    EXPECT_NE(logs.text().find("web tile a: overlay failed: no web view today"), std::string::npos);
    shell.fail_create = false;
    layout({entry("a", "https://a.example/"), entry("b", "https://a.example/")});
    shell.main = false;
    run(t0);
    // The failed attempt left no overlay behind, and without a main window none is made. The tiles
    // are therefore tried again by the next run.
    EXPECT_TRUE(state.inner.overlays.empty());
    shell.main = true;
    run(t0);
    // The failed attempt used up webtile-1 and the run without a main window used none, so a gets
    // 2 and b gets 3.
    EXPECT_EQ(shell.take().back(), "create b webtile-3 https://a.example/ 10,20 300x200");  // numbers never reused
}

TEST(Navigation, SchemeTable) {
    // Static because the lambda below has to convert to a plain function pointer. That rules out
    // captures, and a static variable needs none.
    static std::vector<std::string> opened;
    auto open = [](std::string url) { opened.push_back(std::move(url)); };
    struct Case {
        const char* url;
        bool allowed;
        bool opened;
    };
    // clang-format off
    const Case cases[] = {
        {"https://example.com/a", true, false},
        {"http://example.com/", true, false},
        {"http://localhost:8080/", false, false},
        {"https://app.localhost/", false, false},
        {"https://LOCALHOST/", false, false},
        {"https://localhost.example.com/", true, false},
        {"about:blank", true, false},
        {"data:text/html,hi", true, false},
        {"blob:https://example.com/1", true, false},
        {"mailto:a@example.com", false, true},
        {"tel:+123", false, true},
        {"zoommtg://zoom.us/join", false, true},
        {"ftp://example.com/", false, false},
        {"file:///etc/passwd", false, false},
        {"not a url", false, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        // The list outlives each case, so what the last one opened must be cleared first.
        opened.clear();
        EXPECT_EQ(navigation_allowed(c.url, open), c.allowed) << c.url;
        // A URL for an outside program is handed over unchanged, and one that is simply refused,
        // such as ftp or file, reaches nobody.
        EXPECT_EQ(opened, c.opened ? std::vector<std::string>{c.url} : std::vector<std::string>{}) << c.url;
    }
    opened.clear();
    new_window("https://example.com/x", open);
    // New windows follow a narrower rule than navigation: data is allowed there and mailto is
    // passed on, but here both come to nothing.
    new_window("data:text/html,x", open);
    new_window("mailto:a@example.com", open);
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/x"});
}

TEST(TileStateText, CutAndScripts) {
    std::string long_url = "https://a.example/" + std::string(5000, 'a');
    EXPECT_EQ(cut_state_url(long_url).size(), 4096u);
    std::string wide(5000, 'x');
    // Two x bytes give way to one two-byte character, so the text keeps 5,000 bytes but has 4,999
    // characters. Its first 4,096 characters take 4,097 bytes.
    wide.replace(0, 2, "é");
    EXPECT_EQ(cut_state_url(wide), wide.substr(0, 4097));  // characters, not bytes
    // The quote in the tile id must come out escaped, since the JSON stands directly in the script
    // text. The leading `&&` makes the call do nothing on a page that lacks the object.
    EXPECT_EQ(
        state_script({"a\"", "https://x/", true, false}),
        R"(window.__tolvoDesktopWebTiles && window.__tolvoDesktopWebTiles.state({"tileId":"a\"","url":"https://x/","canGoBack":true,"canGoForward":false});)");
    EXPECT_EQ(overlays_script({"a", "b"}),
              R"(window.__tolvoDesktopWebTiles && window.__tolvoDesktopWebTiles.overlays(["a","b"]);)");
}

}  // namespace
}  // namespace web_tiles
