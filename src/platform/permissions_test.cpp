/*
 * Checks the label wildcards alone, then decisions on small stores built inside each test, so that
 * no case depends on another's grants.
 */
#include "platform/permissions.h"

#include <gtest/gtest.h>

namespace {
using platform::Decision;
using platform::Permissions;

TEST(Permissions, WildcardLabels) {
    EXPECT_TRUE(Permissions::label_matches("agent-pairing-*", "agent-pairing-7"));
    // '*' also matches an empty run, but the '-' before it must be present.
    EXPECT_TRUE(Permissions::label_matches("agent-pairing-*", "agent-pairing-"));
    EXPECT_FALSE(Permissions::label_matches("agent-pairing-*", "agent-pairing"));
    EXPECT_TRUE(Permissions::label_matches("main", "main"));
    EXPECT_FALSE(Permissions::label_matches("main", "main2"));
    // The first '*' takes "a" and the last one "b-x-c".
    EXPECT_TRUE(Permissions::label_matches("*-x-*", "a-x-b-x-c"));
    EXPECT_FALSE(Permissions::label_matches("a*b", "acbc"));
}

TEST(Permissions, DecidesByGrantWindowAndContext) {
    Permissions p;
    p.define_command("store_call");
    p.define_command("agent_ui_state");
    // Known but listed in no capability, so it is refused as not allowed and not as unknown.
    p.define_command("never_granted");
    p.add_capability({"main", {"main"}, {}, true, {"allow-store-call"}});
    p.add_capability({"agent", {"agent-settings"}, {}, true, {"allow-agent-ui-state"}});

    EXPECT_EQ(p.decide("store_call", "main", "main", true), Decision::admitted);
    // The same call from non-local content fails because the capability is local only.
    EXPECT_EQ(p.decide("store_call", "main", "main", false), Decision::not_allowed);
    EXPECT_EQ(p.decide("store_call", "agent-settings", "agent-settings", true), Decision::not_allowed);
    EXPECT_EQ(p.decide("agent_ui_state", "main", "main", true), Decision::not_allowed);
    EXPECT_EQ(p.decide("never_granted", "main", "main", true), Decision::not_allowed);
    EXPECT_EQ(p.decide("no_such_command", "main", "main", true), Decision::unknown_command);
    // Command names are compared with case.
    EXPECT_EQ(p.decide("Store_call", "main", "main", true), Decision::unknown_command);
}

TEST(Permissions, ExplicitDenyWins) {
    Permissions p;
    p.define_command("store_call");
    p.add_capability({"a", {"main"}, {}, true, {"allow-store-call"}});
    // The deny comes from a different capability, matched through "*", and overrides the grant
    // found before it.
    p.add_capability({"b", {"*"}, {}, true, {"deny-store-call"}});
    EXPECT_EQ(p.decide("store_call", "main", "main", true), Decision::not_allowed);
}

}  // namespace
