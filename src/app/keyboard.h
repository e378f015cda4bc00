// keyboard.h — keys a page leaves unhandled stop at the web view's parent.
//
// WebKit hands a key event that the page did not handle back to GTK, which would let it bubble on to the window
// and its shortcuts. A bubble-phase key controller on the web view's parent drops such events while a web view has
// the focus; typing, keys the page handles, and keys for other widgets are untouched. Installed once, on the main
// thread, after the main window exists.
#pragma once

#include "platform/app.h"

namespace keyboard {

void install(platform::App& app);

}  // namespace keyboard
