// ipc.h — the invoke handler: every page command that the window shell's permission check admitted passes the
// IPC gate and then the dispatcher. A refusal is logged at warning level and answered "not allowed".
//
// The page is the caller, so the command name and its arguments are outside input. Main thread.
#pragma once

#include "platform/app.h"

namespace app::invoke {

bool handle(platform::App& app, platform::Invoke invoke, platform::InvokeResolver resolver);

}  // namespace app::invoke
