// commands.h — the peer node's page command `zelk_call`: one binary frame whose header names the op, answered with
// a reply frame. It runs on the run time and answers from the node's completions without holding a thread.
#pragma once

#include "ipc/command.h"

#include <span>

namespace zelk {

std::span<const ipc::Command> commands();

}  // namespace zelk
