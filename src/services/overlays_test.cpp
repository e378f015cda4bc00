/*
 * Sends the two tile commands through ipc::dispatch, compares the JSON text of each answer and
 * then inspects the WebTiles state the call left behind. The fixture shares that state with the
 * App, so a test can plant a probe result or an overlay before calling. With no window, a layout
 * is stored without an overlay and navigation ends in a failure text.
 */
#include "services/overlays.h"
#include "command_test.h"

#include <glib.h>
#include <gtest/gtest.h>

namespace web_tiles {
namespace {

using namespace std::chrono_literals;

// The commands run on the pool and carry their window-shell steps to this (the main) thread, so the test runs the
// main loop while it waits. The App has no windows.
class TileCommands : public testing_support::CommandTest {
protected:
    // The body runs after state_ is initialised, so the App gets the very object the tests edit.
    TileCommands() : CommandTest(commands()) { app_.manage(state_); }

    std::string call_pumping(const char* command, const char* args) {
        auto answer = std::make_shared<testing_support::Answer>();
        EXPECT_TRUE(ipc::dispatch(commands(), app_, testing_support::json_invoke(command, args),
                                  testing_support::recorder(answer)));
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!answer->wait(1ms) && std::chrono::steady_clock::now() < deadline) {
            // FALSE keeps the iteration from blocking; the 1 ms wait on the answer paces the loop.
            g_main_context_iteration(nullptr, FALSE);
        }
        return answer->body;
    }

    std::shared_ptr<WebTiles> state_ = std::make_shared<WebTiles>();
};

TEST_F(TileCommands, LayoutTakesAnyValueAndAnswersNull) {
    EXPECT_EQ(
        call_pumping("web_tiles_layout", "{}"),
        R"("invalid args `tiles` for command `web_tiles_layout`: command web_tiles_layout missing required key tiles")");
    // A known result, so no probe thread starts.
    store_probe(*state_, "https://a.example/", true, Clock::now());
    // Only "a" is kept, its address gaining a final slash, so the probe result above is stored
    // under the slashed form.
    const char* good = R"({"tiles":[{"id":"a","url":"https://a.example","frame":{"x":0,"y":0,"w":9,"h":9},
                          "clip":{"x":0,"y":0,"w":9,"h":9},"visible":true},{"id":"b","url":"ftp://x/"}, 7]})";
    EXPECT_EQ(call_pumping("web_tiles_layout", good), "null");
    ASSERT_EQ(state_->inner.tiles.size(), 1u);
    EXPECT_EQ(state_->inner.tiles[0].url, "https://a.example/");
    EXPECT_TRUE(state_->inner.overlays.empty());  // no main window, no overlay
    EXPECT_EQ(state_->inner.reported, std::vector<std::string>{"a"});
    // A value of the wrong shape counts as an empty layout, which clears the tile stored above;
    // only a missing key is an error.
    for (auto bad : {R"({"tiles":{"id":"a"}})", R"({"tiles":"x"})", R"({"tiles":null})"}) {
        EXPECT_EQ(call_pumping("web_tiles_layout", bad), "null") << bad;
        EXPECT_TRUE(state_->inner.tiles.empty()) << bad;
    }
}

TEST_F(TileCommands, NavigationFailureTexts) {
    // The overlay lookup comes before the action is examined, so even "jump" gets the missing-tile
    // text.
    for (auto action : {"back", "Back", "state", "jump"}) {
        auto args = std::string(R"({"tileId":"a","action":")") + action + R"("})";
        EXPECT_EQ(call_pumping("web_tile_nav", args.c_str()), R"("Tile frame not found.")") << action;
    }
    // The lookup now succeeds, but the App has no child view with this label, so the failure comes
    // from the main-thread step.
    state_->inner.overlays["a"] = Overlay{"webtile-9", "https://a.example/", std::nullopt, std::nullopt, 0};
    EXPECT_EQ(call_pumping("web_tile_nav", R"({"tileId":"a","action":"back"})"), R"("Tile frame not found.")");
    EXPECT_EQ(
        call_pumping("web_tile_nav", R"({"tileId":"a"})"),
        R"("invalid args `action` for command `web_tile_nav`: command web_tile_nav missing required key action")");
}

}  // namespace
}  // namespace web_tiles
