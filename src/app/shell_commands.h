// shell_commands.h — the shell's own page commands: log lines from the page, the page's self-test report, the
// interface language and external links.
#pragma once

#include "ipc/command.h"

#include <span>

namespace app {

std::span<const ipc::Command> shell_commands();

}  // namespace app
