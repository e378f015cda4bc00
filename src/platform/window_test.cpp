// The window shell with a real display (the test runs in a private X server): a Window that outlives its closed
// GtkWindow touches nothing, a window's own attributes and its one destroyed event, and that a window is known as
// open exactly until it closes.
#include "platform/app.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Runs the window shell with `setup` as its setup hook, over data and cache folders of its own, until the last
// window closes. A GTK or GLib critical (a call on an object that is gone) ends the test.
void run_shell(platform::SetupHook setup) {
    testing_support::TempFolder folder;
    setenv("XDG_DATA_HOME", folder.path().c_str(), 1);
    setenv("XDG_CACHE_HOME", folder.path().c_str(), 1);
    g_log_set_always_fatal(G_LOG_LEVEL_CRITICAL);
    platform::Context context;
    context.config.identifier = "app.tolvo.window-test";
    platform::Builder builder;
    builder.setup(std::move(setup));
    auto status = builder.run(std::move(context));
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, 0);
}

TEST(Window, AClosedWindowLetsGoOfItsWidgetsAndDoesNothing) {
    bool checked = false;
    run_shell([&](platform::App& app) -> Result<void> {
        platform::WindowConfig config;
        config.label = "kept";
        config.url = "about:blank";
        auto kept = TRY(app.create_window(std::move(config)));
        EXPECT_TRUE(app.has_window("kept"));
        gtk_window_destroy(kept->gtk_window());  // as when the user closes it; the last window ends the loop
        EXPECT_EQ(app.window("kept"), nullptr);
        EXPECT_FALSE(app.has_window("kept"));
        EXPECT_EQ(kept->gtk_window(), nullptr);
        EXPECT_EQ(kept->web_view(), nullptr);
        kept->eval("document.title = 'x'");
        kept->load("about:blank");
        kept->present();
        kept->open_inspector();
        checked = true;
        return {};
    });
    EXPECT_TRUE(checked);
}

TEST(Window, AttributesTitleAndOneDestroyedEventHoweverItCloses) {
    int destroyed = 0;
    run_shell([&](platform::App& app) -> Result<void> {
        auto open = [&](const char* label) {
            platform::WindowConfig config;
            config.label = label;
            config.title = "first";
            config.url = "about:blank";
            config.transient_for = "main";
            config.resizable = false;
            config.keep_above = true;
            config.destroyed = [&destroyed] { ++destroyed; };
            return app.create_window(std::move(config));
        };
        platform::WindowConfig config;
        config.label = "main";
        config.url = "about:blank";
        auto main = TRY(app.create_window(std::move(config)));
        auto dialog = TRY(open("dialog"));
        EXPECT_EQ(gtk_window_get_transient_for(dialog->gtk_window()), main->gtk_window());
        EXPECT_FALSE(gtk_window_get_resizable(dialog->gtk_window()));
        EXPECT_TRUE(gtk_window_get_resizable(main->gtk_window()));
        dialog->set_title("second");
        EXPECT_EQ(dialog->title(), "second");
        EXPECT_EQ(app.windows().size(), 2u);

        dialog->destroy();
        EXPECT_EQ(destroyed, 1);
        EXPECT_EQ(app.window("dialog"), nullptr);
        EXPECT_EQ(dialog->title(), "");
        dialog->destroy();
        EXPECT_EQ(destroyed, 1);

        // A close request, as the window's close button sends it, ends in the same one event.
        auto asked = TRY(open("asked"));
        gtk_window_close(asked->gtk_window());
        EXPECT_EQ(destroyed, 2);
        EXPECT_EQ(app.windows().size(), 1u);
        main->destroy();
        return {};
    });
    EXPECT_EQ(destroyed, 2);
}

}  // namespace
