// commands.h — the page commands of the agent gateway: the main page's reports and answers and its way to the
// agent access window, and the agent windows' approval, allow-list, traffic-log and disconnect commands. All run on
// the main thread: each takes the Bridge lock for a short step; agent_open_settings opens its window there and then,
// everything else that touches a window is posted.
#pragma once

#include "ipc/command.h"

#include <span>

namespace agent {

std::span<const ipc::Command> commands();

}  // namespace agent
