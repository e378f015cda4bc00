// page_print.h — the page's own print request (`window.print()`) in a web view.
//
// WebKit runs its print dialog for the frame that called `window.print()`; this only watches it: `opening` runs
// just before the dialog shows, `closed` once WebKit lets go of the print operation, with whether it printed (its
// "finished" signal came) or not (cancelled or failed). The page's `window.print()` may return before then.
// Main thread only; the handlers live as long as the web view.
#pragma once

#include <webkit/webkit.h>

#include <functional>

namespace platform {

void watch_page_print(WebKitWebView* view, std::function<void()> opening, std::function<void(bool printed)> closed);

}  // namespace platform
