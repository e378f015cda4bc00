// setup.h — the setup hook: where the program wires itself together, once, on the main thread, when the event loop
// starts and before any window shows. It resolves the application's folders, creates and registers the managed
// state that needs them, starts the hourly update thread and opens the main window. An error it returns ends the
// program; nothing done before the error is undone.
#pragma once

#include "common/result.h"
#include "platform/app.h"

#include <string>

namespace app::setup {

Result<void> hook(platform::App& app);

// TOLVO_DESKTOP_DEVTOOLS is "1" once blanks are trimmed from both ends.
bool devtools_requested();
// The main window never refuses a navigation.
bool main_frame_navigation_allowed(const std::string& url);
platform::NewWindowAnswer new_window(const std::string& url);

}  // namespace app::setup
