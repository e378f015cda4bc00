// commands.h — the page commands of local storage: SQLite stores, the application file area and the exchange
// folders. Each runs on the blocking pool, so no thread of the run time or the main thread waits on the disk;
// only the folder picker starts on the main thread and waits for the user.
#pragma once

#include "ipc/command.h"

#include <span>

namespace store {

std::span<const ipc::Command> commands();

}  // namespace store
