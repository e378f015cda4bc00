// commands.h — the page commands of the agent gateway: the main page's reports and answers, and the agent
// windows' traffic-log and disconnect commands. All run on the main thread: each takes the Bridge lock for a
// short step and posts whatever touches a window.
#pragma once

#include "ipc/command.h"

#include <span>

namespace agent {

std::span<const ipc::Command> commands();

}  // namespace agent
