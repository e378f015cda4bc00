// Script evaluation that reports back, with a real display (the test runs in a private X server of its own, one
// window shell per process): a script that runs, one that throws and a window that is gone each say so, on the
// main thread, after the call has returned; the text form hands back the script's value. A function call hands its
// arguments over as texts, whatever characters they hold, and runs in order with the evaluations.
#include "platform/app.h"
#include "platform/ui.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

TEST(Window, EvaluationReportsWhetherTheScriptRan) {
    testing_support::TempFolder folder;
    setenv("XDG_DATA_HOME", folder.path().c_str(), 1);
    setenv("XDG_CACHE_HOME", folder.path().c_str(), 1);
    platform::Context context;
    context.config.identifier = "app.tolvo.window-eval-test";
    std::vector<std::string> outcomes;
    platform::Builder builder;
    builder.setup([&](platform::App& app) -> Result<void> {
        auto window = [&app](const char* label) {
            platform::WindowConfig config;
            config.label = label;
            config.url = "about:blank";
            return app.create_window(std::move(config));
        };
        auto open = TRY(window("open"));
        auto closed = TRY(window("closed"));
        gtk_window_destroy(closed->gtk_window());
        auto record = [&outcomes, open](std::string name) {
            return [&outcomes, open, name](Result<void> ran) {
                EXPECT_TRUE(platform::ui::is_main_thread());
                outcomes.push_back(name + ": " + (ran ? "ran" : ran.error()));
                if (outcomes.size() == 5) gtk_window_destroy(open->gtk_window());  // the last window ends the loop
            };
        };
        closed->eval("1", record("closed"));
        open->eval("throw new Error('boom')", record("throws"));
        open->eval("window.x = 1; undefined", record("runs"));
        // Runs after the one before: it sees that script's global.
        open->eval_text("[window.x, 'two'].join(' ')", [&outcomes, open](Result<std::string> value) {
            outcomes.push_back("value: " + (value ? *value : value.error()));
            if (outcomes.size() == 5) gtk_window_destroy(open->gtk_window());
        });
        closed->call("window.z = 1;", {});  // a window that is gone: nothing runs, nothing breaks
        const std::string awkward = "quote \" back \\ ${x} </script> \u00e9\u2028 end";
        open->call("window.y = first + '|' + second;", {{"first", awkward}, {"second", "2"}});
        open->eval_text("window.y", [&outcomes, open, awkward](Result<std::string> value) {
            EXPECT_EQ(value ? *value : value.error(), awkward + "|2");
            outcomes.push_back("call: done");
            if (outcomes.size() == 5) gtk_window_destroy(open->gtk_window());
        });
        EXPECT_TRUE(outcomes.empty()) << "never inside the call";
        return {};
    });
    auto status = builder.run(std::move(context));
    ASSERT_TRUE(status) << status.error();
    std::sort(outcomes.begin(), outcomes.end());
    ASSERT_EQ(outcomes.size(), 5u);
    EXPECT_EQ(outcomes[0], "call: done");
    EXPECT_EQ(outcomes[1], "closed: the window is closed");
    EXPECT_EQ(outcomes[2], "runs: ran");
    EXPECT_TRUE(outcomes[3].starts_with("throws: ")) << outcomes[3];
    EXPECT_NE(outcomes[3].find("boom"), std::string::npos) << outcomes[3];
    EXPECT_EQ(outcomes[4], "value: 1 two");
}

}  // namespace
