// ipc.h — the invoke handler: every page command that the window shell's permission check admitted.
//
// The page is the caller, so the command name and its arguments are outside input. Main thread.
#pragma once

#include "platform/app.h"

namespace app::ipc {

void handle(platform::App& app, platform::Invoke invoke, platform::InvokeResolver resolver);

}  // namespace app::ipc
