// commands.h — the program's command table: every page command the dispatcher carries out, by name.
//
// A command joins the table together with the code behind it; a name that is not here is unknown to the
// dispatcher, and the page gets "Command {} not found".
#pragma once

#include "app/dispatch.h"

#include <span>

namespace app::commands {

std::span<const dispatch::Command> table();

}  // namespace app::commands
