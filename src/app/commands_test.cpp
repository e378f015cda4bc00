#include "app/commands.h"

#include "app/context.h"
#include "app/gate.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

std::set<std::string_view> names(std::span<const std::string_view> list) { return {list.begin(), list.end()}; }

// The whole table against the permission lists: what the dispatcher can run is what some window may call.
TEST(CommandTable, EveryRowIsPermittedAndEveryPermittedNameHasARow) {
    auto main = names(app::context::main_commands());
    auto agent = names(app::context::agent_ui_commands());

    std::set<std::string_view> rows;
    for (const auto& row : app::commands::table()) {
        auto name = row.name();
        EXPECT_TRUE(rows.insert(name).second) << name << " has two rows";
        // The agent windows' commands are exactly those of the agent list; the gate takes the same list.
        EXPECT_EQ(agent.count(name) == 1, gate::is_agent_window_command(name)) << name;
        EXPECT_TRUE(main.count(name) || agent.count(name)) << name << " is in no permission list";
        EXPECT_TRUE(name.starts_with("agent_ui_") ? agent.count(name) : main.count(name))
            << name << " is permitted to the wrong kind of window";
    }
    for (auto list : {main, agent}) {
        for (auto name : list) {
            EXPECT_TRUE(rows.count(name)) << name << " is permitted but has no row";
            EXPECT_GE(name.size(), ipc::min_name_length) << name;
            EXPECT_LE(name.size(), ipc::max_name_length) << name;
            EXPECT_EQ(gate::is_agent_window_command(name), agent.count(name) == 1) << name;
        }
    }
}

}  // namespace
