// ui.cpp — main-thread hand-over through GLib's default main context, which the GTK main thread runs.
#include "platform/ui.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace platform::ui {
namespace {
std::atomic<std::thread::id> main_id;

gboolean run_once(gpointer data) {
    auto* work = static_cast<std::function<void()>*>(data);
    (*work)();
    return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void post(std::function<void()> work) {
    auto* boxed = new std::function<void()>(std::move(work));
    g_idle_add_full(G_PRIORITY_DEFAULT, run_once, boxed, destroy);
}

bool is_main_thread() { return std::this_thread::get_id() == main_id.load(); }
void mark_main_thread() { main_id = std::this_thread::get_id(); }

}  // namespace platform::ui
