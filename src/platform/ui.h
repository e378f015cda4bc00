// ui.h — handing work to the GTK main thread.
//
// Only the main thread touches GTK and WebKit objects. Any thread may `post` a function; it runs later on the main
// thread, in posting order, never inline (also when posted from the main thread). A thread that posts must not wait
// on the main thread while the main thread could be waiting on it.
#pragma once

#include <functional>

namespace platform::ui {

void post(std::function<void()> work);

// True on the thread that started the window shell (set by Builder::run).
bool is_main_thread();
void mark_main_thread();

}  // namespace platform::ui
