/*
 * Checks the generated permissions and configuration by asking for decisions instead of inspecting
 * the stored grants. The command lists are first shown to be disjoint, then each listed command is
 * tried from a table of windows, and finally names outside the lists are tried. The answers
 * distinguish a command that exists but is refused from one that is unknown.
 */
#include "app/context.h"

#include "common/build_settings.h"
#include "platform/facilities.h"

#include <gtest/gtest.h>

#include <set>

namespace {
using platform::Decision;

TEST(GeneratedContext, FiftySevenCommandsInTwoDisjointLists) {
    std::set<std::string_view> all;
    for (auto c : app::context::main_commands()) all.insert(c);
    for (auto c : app::context::agent_ui_commands()) all.insert(c);
    EXPECT_EQ(app::context::main_commands().size(), 45u);
    EXPECT_EQ(app::context::agent_ui_commands().size(), 12u);
    // 45 and 12 add up to 57 in a set only if no name occurs twice, within a list or across both.
    EXPECT_EQ(all.size(), 57u);
    for (auto c : app::context::agent_ui_commands()) EXPECT_EQ(c.substr(0, 9), "agent_ui_");
}

TEST(GeneratedContext, CommandsOnlyFromTheirWindowsAndLocalContent) {
    auto ctx = app::context::generate();
    const auto& p = ctx.permissions;
    struct Case {
        const char* window;
        bool local;
        bool main_ok;
        bool agent_ok;
    };
    // `agent-pairing-` is admitted because the star also matches nothing. The rows with `local`
    // false show that the right label is not enough when the content is not the application's own.
    const Case cases[] = {
        {"main", true, true, false},
        {"main", false, false, false},
        {"agent-settings", true, false, true},
        {"agent-pairing-7", true, false, true},
        {"agent-pairing-", true, false, true},
        {"agent-pairing", true, false, false},
        {"agent-settings", false, false, false},
        {"webtile-1", true, false, false},
    };
    // Eight windows against 57 commands make 456 decisions, so a grant to the wrong window shows
    // up under its command and label.
    for (const auto& c : cases) {
        for (auto cmd : app::context::main_commands()) {
            EXPECT_EQ(p.decide(cmd, c.window, c.window, c.local),
                      c.main_ok ? Decision::admitted : Decision::not_allowed)
                << cmd << " from " << c.window;
        }
        for (auto cmd : app::context::agent_ui_commands()) {
            EXPECT_EQ(p.decide(cmd, c.window, c.window, c.local),
                      c.agent_ok ? Decision::admitted : Decision::not_allowed)
                << cmd << " from " << c.window;
        }
    }
}

TEST(GeneratedContext, ShellCommandsAreUnknownAndOnlyTheNotificationQueryIsGranted) {
    auto ctx = app::context::generate();
    const auto& p = ctx.permissions;
    // The last two names show that matching is exact: the `agent_ui_` prefix does not make a
    // command known, nor does `shell_log` with a trailing space.
    for (auto cmd : {"plugin:window|close", "plugin:event|listen", "plugin:updater|check", "plugin:dialog|message",
                     "agent_ui_unknown", "shell_log "}) {
        EXPECT_EQ(p.decide(cmd, "main", "main", true), Decision::unknown_command) << cmd;
    }
    EXPECT_EQ(p.decide(platform::Notifications::query_command, "main", "main", true), Decision::admitted);
    // Refused as not allowed, not as unknown, since the query is defined for the whole application
    // but granted to one window.
    EXPECT_EQ(p.decide(platform::Notifications::query_command, "agent-settings", "agent-settings", true),
              Decision::not_allowed);
}

TEST(GeneratedContext, ConfigurationValues) {
    auto ctx = app::context::generate();
    EXPECT_EQ(ctx.config.product_name, "Tolvo");
    EXPECT_EQ(ctx.config.version, build_settings::version);
    const auto& updater = ctx.config.facility_settings["updater"];
    // Stops the test if the list is empty, because the next line reads its first element.
    ASSERT_EQ(updater["endpoints"].size(), 1u);
    EXPECT_TRUE(updater["endpoints"][0].get<std::string>().ends_with("/desktop/beta/latest.json"));
    // A length check notices a missing or cut-off key without repeating its text here.
    EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
    EXPECT_EQ(updater["windows"]["installMode"], "passive");
}

}  // namespace
