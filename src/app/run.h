// run.h — everything before the window shell's event loop takes over.
//
// `run` installs the logger, assembles the application (facilities, managed state, the three URI schemes, the
// invoke handler, the setup hook), builds the generated context on a thread with an 8 MiB stack and hands both to
// the window shell. Called once, by `main`, on the main thread, before any other thread exists. Fatal stops end
// the process with status 101 and a one-line message on the standard error stream.
#pragma once

#include "app/options.h"

namespace app {

void run(Options options = Options::product());

}  // namespace app
