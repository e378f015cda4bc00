/*
 * Checks the setup helpers that need no running app: the devtools switch, read afresh from the
 * environment at each call, and the answers to navigations and new windows. Both tests walk tables
 * of cases and name the failing input in the message.
 */
#include "app/setup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

TEST(Setup, DevtoolsOnlyForOneWithBlanksAround) {
    struct Case {
        const char* value;
        bool on;
    };
    // "01" shows that the text is compared and not read as a number, "1 1" that inner blanks stay.
    const Case cases[] = {{"1", true},    {" 1\t", true}, {"\n1 ", true}, {"true", false},
                          {"yes", false}, {"01", false},  {"", false},    {"1 1", false}};
    for (const auto& c : cases) {
        setenv("TOLVO_DESKTOP_DEVTOOLS", c.value, 1);
        EXPECT_EQ(app::setup::devtools_requested(), c.on) << '"' << c.value << '"';
    }
    // Tests the unset variable, and leaves none behind for later tests in the process.
    unsetenv("TOLVO_DESKTOP_DEVTOOLS");
    EXPECT_FALSE(app::setup::devtools_requested());
}

TEST(Setup, NavigationAlwaysAllowedAndNewWindowsDenied) {
    for (const char* url : {"tolvo://app/x", "https://example.org/", "file:///etc/passwd", "javascript:1"}) {
        EXPECT_TRUE(app::setup::main_frame_navigation_allowed(url));
    }
    // Only a link the system opens, and only when a person asked, reaches the opener; never a window.
    struct Case {
        const char* url;
        bool gesture;
        const char* opened;  // null: nothing handed on
    };
    // The first row also shows that the opener gets the normal form, with the space as %20. The
    // next pairs repeat openable links without a gesture.
    const Case cases[] = {
        {"https://example.org/a b", true, "https://example.org/a%20b"},
        {"mailto:a@example.org", true, "mailto:a@example.org"},
        {"https://example.org/", false, nullptr},
        {"mailto:a@example.org", false, nullptr},
        {"tolvo://app/x", true, nullptr},
        {"file:///etc/passwd", true, nullptr},
        {"javascript:1", true, nullptr},
        {"", true, nullptr},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so a link handed on earlier cannot hide a missing one.
        std::vector<std::string> opened;
        auto answer = app::setup::new_window({c.url, c.gesture}, [&](std::string link) { opened.push_back(link); });
        EXPECT_EQ(answer, platform::NewWindowAnswer::deny) << c.url;
        if (c.opened) {
            EXPECT_EQ(opened, std::vector<std::string>{c.opened}) << c.url;
        } else {
            EXPECT_TRUE(opened.empty()) << c.url;
        }
    }
}
