// setup.h — the setup hook: where the program wires itself together, once, on the main thread, when the event loop
// starts and before any window shows. It resolves the application's folders, creates and registers the managed
// state that needs them, starts the hourly update thread and opens the main window. An error it returns ends the
// program; nothing done before the error is undone.
#pragma once

#include "common/result.h"
#include "platform/app.h"

#include <functional>
#include <string>

namespace app::setup {

Result<void> hook(platform::App& app);

// TOLVO_DESKTOP_DEVTOOLS is "1" once blanks are trimmed from both ends.
bool devtools_requested();
// The main window never refuses a navigation.
bool main_frame_navigation_allowed(const std::string& url);
// A page's request for a new window: a link the system opens goes to `open` (in the program, the link opener's
// queue), but only when a person asked for it. The page's own windows ask through openExternalUrl instead, which
// the IPC gate admits only from the application's pages: WebKit does not tell which frame asked for a window, and
// a frame of a web site must not open links on its own.
platform::NewWindowAnswer new_window(const platform::NewWindowRequest& request,
                                     const std::function<void(std::string)>& open);

}  // namespace app::setup
