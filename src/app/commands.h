// commands.h — the program's command table: the rows of every feature, gathered once.
//
// A command joins its feature's `commands.cpp`; a feature with a first command joins the list of groups here. A
// name that is in no group is unknown to the dispatcher, and the page gets "Command {} not found".
#pragma once

#include "ipc/command.h"

#include <span>

namespace app::commands {

std::span<const ipc::Command> table();

}  // namespace app::commands
