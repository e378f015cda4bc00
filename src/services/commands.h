// commands.h — the page commands of the native page services: HTTP fetches on the page's behalf, the mail sockets
// and the passkeys. All but `net_cancel` run on the run time and answer from the network's callbacks or, for
// passkeys, once the user has answered, without holding a thread; `net_cancel` runs on the main thread and never
// waits.
#pragma once

#include "ipc/command.h"

#include <span>

namespace services {

std::span<const ipc::Command> commands();

}  // namespace services
