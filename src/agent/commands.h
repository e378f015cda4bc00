// commands.h — the page commands of the agent gateway: the main page's reports and answers and its way to the
// agent access window, and the agent windows' state, approval, allow-list, traffic-log, export, disconnect and
// client-configuration commands. They run on the main thread, each taking the Bridge lock for a short step;
// agent_open_settings opens its window there and then, everything else that touches a window is posted. The two
// that wait run on the blocking pool: the traffic export (writing the file) and opening a client's install link
// (the system's opener).
#pragma once

#include "ipc/command.h"

#include <span>

namespace agent {

std::span<const ipc::Command> commands();

}  // namespace agent
