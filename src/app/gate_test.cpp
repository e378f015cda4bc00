/*
 * Checks the gate alone and together with the window shell's permission check that runs before it.
 * The first test goes through the listed commands for every pairing of five labels and five
 * origins, using the application's generated context. The later ones pin down single rows of the
 * rule and the exact text of a refusal.
 */
#include "app/gate.h"

#include "app/context.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// What the page gets before any command code runs: the window shell's checks, then the gate. None means admitted.
std::optional<std::string> front(const platform::Context& ctx, std::string_view command, std::string_view label,
                                 std::optional<std::string_view> origin) {
    // The shell is given the application's own schemes, as it needs them to judge the Origin.
    static const std::string schemes[] = {"tolvo", "tolvoapp", "tolvoagent"};
    if (auto refusal = platform::shell_refusal(ctx.permissions, schemes, command, label, origin)) return refusal;
    // The main frame is taken as local here; the table in ExactOriginsAndLabels covers the remote
    // case.
    if (!gate::ipc_permitted({command, label, origin, true})) return "not allowed";
    return std::nullopt;
}

TEST(Front, EveryCommandFromEveryWindowAndOrigin) {
    auto ctx = app::context::generate();
    // Two labels belong to neither group: "agent-pairing" lacks the final dash of the prefix, and
    // "webtile-1" is no command window at all.
    const char* labels[] = {"main", "agent-settings", "agent-pairing-7", "agent-pairing", "webtile-1"};
    std::optional<std::string_view> origins[] = {"tolvo://app", "tolvoagent://localhost", "tolvoapp://notes.app",
                                                 "https://example.org", std::nullopt};
    for (auto label : labels) {
        for (auto origin : origins) {
            // The expectation is written out here and not taken from the gate, so a change of the
            // gate's rule shows up as a failure.
            bool main_ok = std::string_view(label) == "main" && origin == "tolvo://app";
            bool agent_ok =
                (std::string_view(label) == "agent-settings" || std::string_view(label) == "agent-pairing-7") &&
                origin == "tolvoagent://localhost";
            // Names the combination in the failure message, since a single check line serves all
            // of them.
            auto where = std::string(label) + " / " + std::string(origin.value_or("none"));
            for (auto cmd : app::context::main_commands()) {
                auto got = front(ctx, cmd, label, origin);
                if (main_ok) {
                    EXPECT_FALSE(got) << cmd << " " << where;
                } else {
                    // The text is the same whether the shell or the gate refuses, so this holds
                    // for the two checks as a whole.
                    EXPECT_EQ(got, "not allowed") << cmd << " " << where;
                }
            }
            for (auto cmd : app::context::agent_ui_commands()) {
                auto got = front(ctx, cmd, label, origin);
                if (agent_ok) {
                    EXPECT_FALSE(got) << cmd << " " << where;
                } else {
                    EXPECT_EQ(got, "not allowed") << cmd << " " << where;
                }
            }
            // The shell answers an unknown command before the gate is asked, so the text is the
            // same for every label. The case without an Origin is left out.
            if (origin) {
                EXPECT_EQ(front(ctx, "agent_ui_nonsense", label, origin), "Command agent_ui_nonsense not found");
            }
        }
    }
}

TEST(Gate, ExactOriginsAndLabels) {
    // The last field defaults to true, so only the rows about a remote main frame have to set it.
    struct Case {
        const char* command;
        const char* label;
        std::optional<std::string_view> origin;
        bool admitted;
        bool local_main_frame = true;
    };
    // Most refused rows change one thing in an admitted one: a trailing slash, capitals, a control
    // byte, a missing dash or a longer label. "agent-pairing-" with nothing after the dash is
    // admitted because the rule is a plain prefix check. The unknown name agent_ui_nonsense
    // follows the main window's rule here, although the shell would stop it earlier in the full
    // path.
    const Case cases[] = {
        {"store_call", "main", "tolvo://app", true},
        {"store_call", "main", "tolvo://app/", false},
        {"store_call", "main", "TOLVO://APP", false},
        {"store_call", "main", std::nullopt, false},
        {"store_call", "main", "tolvo://app\x01", false},
        {"agent_ui_pairing_info", "agent-pairing-42", "tolvoagent://localhost", true},
        {"agent_ui_pairing_info", "agent-pairing-", "tolvoagent://localhost", true},
        {"agent_ui_pairing_info", "agent-pairing", "tolvoagent://localhost", false},
        {"agent_ui_state", "agent-settings", "tolvoagent://localhost", true},
        {"agent_ui_state", "agent-settings2", "tolvoagent://localhost", false},
        {"agent_ui_state", "agent-settings", "tolvo://app", false},
        {"agent_ui_state", "main", "tolvo://app", false},
        // Names outside the agent list, known or not, belong to the main window.
        {"agent_ui_nonsense", "main", "tolvo://app", true},
        {"agent_ui_nonsense", "agent-settings", "tolvoagent://localhost", false},
        // A page of the application framed by a web site keeps its Origin; its web view's main frame is remote.
        {"store_call", "main", "tolvo://app", false, false},
        {"agent_ui_nonsense", "main", "tolvo://app", false, false},
        {"agent_ui_state", "agent-settings", "tolvoagent://localhost", false, false},
    };
    for (const auto& c : cases) {
        // The four values fill gate::Request by position, so their order must follow the fields of
        // that struct.
        EXPECT_EQ(gate::ipc_permitted({c.command, c.label, c.origin, c.local_main_frame}), c.admitted)
            << c.command << " " << c.label << " " << c.local_main_frame;
    }
}

// Covers present values, missing ones and characters that need escaping.
TEST(Gate, RefusalLineShowsWhatArrived) {
    EXPECT_EQ(gate::refusal_line("store_call", "tolvo://app/", "tolvo://app/index.html"),
              "refused IPC store_call (Origin header \"tolvo://app/\", window at \"tolvo://app/index.html\")");
    EXPECT_EQ(gate::refusal_line("store_call", std::nullopt, std::nullopt),
              "refused IPC store_call (Origin header None, window at None)");
    // The quote and the newline must appear as escapes, so the whole line stays readable as one
    // log entry.
    EXPECT_EQ(gate::refusal_line("x", "a\"\n", "b"), "refused IPC x (Origin header \"a\\\"\\n\", window at \"b\")");
}

}  // namespace
