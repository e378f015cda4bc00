// commands.h — the page commands of the native page services: HTTP fetches on the page's behalf, the mail sockets,
// the OAuth sign-in and the passkeys. All but `net_cancel` and `oauth_cancel` run on the run time and answer from
// the network's callbacks or, for passkeys and sign-ins, once the user has answered, without holding a thread; the
// two cancels run on the main thread and never wait.
#pragma once

#include "ipc/command.h"

#include <span>

namespace services {

std::span<const ipc::Command> commands();

}  // namespace services
