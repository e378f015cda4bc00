// main_loop.cpp — the executor and the waits of main_loop.h, as sources of GLib's default main context.
#include "platform/main_loop.h"

#include "platform/ui.h"

#include <glib-unix.h>
#include <glib.h>

namespace platform::main_loop {
namespace detail {
namespace {

gboolean run_task(gpointer data) {
    static_cast<Task*>(data)->run();
    return G_SOURCE_REMOVE;
}

gboolean fd_ready(gint, GIOCondition, gpointer data) { return run_task(data); }

void drop_task(gpointer data) { delete static_cast<Task*>(data); }

}  // namespace

void post(std::unique_ptr<Task> task) { g_idle_add_full(G_PRIORITY_DEFAULT, run_task, task.release(), drop_task); }

void watch(int fd, bool writing, std::unique_ptr<Task> done) {
    auto condition = static_cast<GIOCondition>((writing ? G_IO_OUT : G_IO_IN) | G_IO_HUP | G_IO_ERR);
    g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, condition, fd_ready, done.release(), drop_task);
}

bool on_main_thread() { return ui::is_main_thread(); }

// Asio asks an executor for its context; nothing of asio's is ever run on this one.
asio::execution_context& context() {
    static auto* made = new asio::execution_context();
    return *made;
}

}  // namespace detail

Alarm::~Alarm() {
    if (source_ != 0) g_source_remove(source_);
}

void Alarm::start(std::unique_ptr<detail::Task> done) {
    auto now = Clock::now();
    if (cancelled_ || deadline_ <= now) {
        detail::post(std::move(done));
        return;
    }
    waiting_ = std::move(done);
    if (deadline_ == Clock::time_point::max()) return;
    // GLib counts whole milliseconds; rounding up never wakes the waiter before its deadline.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
    guint interval = wait > G_MAXUINT ? G_MAXUINT : static_cast<guint>(wait);
    source_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, interval,
        [](gpointer self) -> gboolean {
            auto* alarm = static_cast<Alarm*>(self);
            alarm->source_ = 0;
            alarm->finish();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void Alarm::cancel() {
    cancelled_ = true;
    if (source_ != 0) {
        g_source_remove(source_);
        source_ = 0;
    }
    finish();
}

void Alarm::finish() {
    if (auto done = std::move(waiting_)) done->run();
}

}  // namespace platform::main_loop
