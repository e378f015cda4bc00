// commands.h — the page commands of the native page services: HTTP fetches on the page's behalf and the mail
// sockets. All but `net_cancel` run on the run time and answer from the network's callbacks; `net_cancel` runs on
// the main thread and never waits.
#pragma once

#include "ipc/command.h"

#include <span>

namespace services {

std::span<const ipc::Command> commands();

}  // namespace services
