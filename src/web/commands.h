// commands.h — the page commands of web delivery: what is served now, the relaunch into a newer build, the page's
// boot report, and the desktop update's check, installation and downloads page.
#pragma once

#include "ipc/command.h"

#include <span>

namespace web {

std::span<const ipc::Command> commands();

}  // namespace web
