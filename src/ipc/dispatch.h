// dispatch.h — the command dispatcher: finds an admitted command by name and runs it where its row says.
//
// The table is the program's list of rows, gathered from every feature (app/commands.cpp). A main-thread command
// runs before `dispatch` returns; a pool command is posted straight to the blocking pool; a run-time command is
// spawned as a coroutine. An exception that escapes a command becomes its failure, with the exception's text.
// Main thread.
#pragma once

#include "ipc/command.h"

#include <span>

namespace ipc {

// Runs the command of that name from `table`; false (nothing answered) when the name is not in it.
bool dispatch(std::span<const Command> table, platform::App& app, platform::Invoke invoke,
              platform::InvokeResolver resolver);

}  // namespace ipc
