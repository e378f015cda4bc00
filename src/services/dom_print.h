// dom_print.h — `window.print()` in the main window: GTK's print dialog for the frame that asked, on the main
// window, and a log line when it opens and when it closes. No command and no page script. Main thread.
#pragma once

#include "platform/app.h"

namespace dom_print {

// Watches the main web view's print requests; without a main window nothing happens. Never fails the start-up.
void install(platform::App& app);

}  // namespace dom_print
