// The window shell with a real display (the test runs in a private X server): a Window that outlives its closed
// GtkWindow touches nothing.
#include "platform/app.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(Window, AClosedWindowLetsGoOfItsWidgetsAndDoesNothing) {
    testing_support::TempFolder folder;
    setenv("XDG_DATA_HOME", folder.path().c_str(), 1);
    setenv("XDG_CACHE_HOME", folder.path().c_str(), 1);
    // A GTK or GLib critical (a call on an object that is gone) ends the test.
    g_log_set_always_fatal(G_LOG_LEVEL_CRITICAL);

    platform::Context context;
    context.config.identifier = "app.tolvo.window-test";
    bool checked = false;
    platform::Builder builder;
    builder.setup([&](platform::App& app) -> Result<void> {
        platform::WindowConfig config;
        config.label = "kept";
        config.url = "about:blank";
        auto kept = TRY(app.create_window(std::move(config)));
        gtk_window_destroy(kept->gtk_window());  // as when the user closes it; the last window ends the loop
        EXPECT_EQ(app.window("kept"), nullptr);
        EXPECT_EQ(kept->gtk_window(), nullptr);
        EXPECT_EQ(kept->web_view(), nullptr);
        kept->eval("document.title = 'x'");
        kept->load("about:blank");
        kept->present();
        kept->open_inspector();
        checked = true;
        return {};
    });
    auto status = builder.run(std::move(context));
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(checked);
}

}  // namespace
