// ui.h — handing work to the GTK main thread.
//
// Only the main thread touches GTK and WebKit objects. Any thread may `post` a function; it runs later on the main
// thread, in posting order, never inline (also when posted from the main thread). A thread that posts must not wait
// on the main thread while the main thread could be waiting on it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <source_location>

namespace platform::ui {

void post(std::function<void()> work);

// True on the thread that started the window shell (set by Builder::run, or by an App made directly).
bool is_main_thread();
void mark_main_thread();

// The entries that touch GTK or WebKit call this first: a debug build stops with the caller's place when one is
// reached from another thread. Compiled out under NDEBUG.
inline void assert_main_thread([[maybe_unused]] std::source_location where = std::source_location::current()) {
#ifndef NDEBUG
    if (!is_main_thread()) {
        std::fprintf(stderr, "%s:%u: %s called off the main thread\n", where.file_name(),
                     static_cast<unsigned>(where.line()), where.function_name());
        std::abort();
    }
#endif
}

}  // namespace platform::ui
