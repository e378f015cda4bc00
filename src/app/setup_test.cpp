#include "app/setup.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(Setup, DevtoolsOnlyForOneWithBlanksAround) {
    struct Case {
        const char* value;
        bool on;
    };
    const Case cases[] = {{"1", true}, {" 1\t", true}, {"\n1 ", true}, {"true", false},
                          {"yes", false}, {"01", false}, {"", false}, {"1 1", false}};
    for (const auto& c : cases) {
        setenv("TOLVO_DESKTOP_DEVTOOLS", c.value, 1);
        EXPECT_EQ(app::setup::devtools_requested(), c.on) << '"' << c.value << '"';
    }
    unsetenv("TOLVO_DESKTOP_DEVTOOLS");
    EXPECT_FALSE(app::setup::devtools_requested());
}

TEST(Setup, NavigationAlwaysAllowedAndNewWindowsDenied) {
    for (const char* url : {"tolvo://app/x", "https://example.org/", "file:///etc/passwd", "javascript:1"}) {
        EXPECT_TRUE(app::setup::main_frame_navigation_allowed(url));
        EXPECT_EQ(app::setup::new_window(url), platform::NewWindowAnswer::deny);
    }
}
