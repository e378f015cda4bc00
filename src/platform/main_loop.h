// main_loop.h — the GTK main loop in asio's shape: an executor for coroutines that run on the main thread, and
// the waits such a coroutine can make there.
//
// `Executor` runs each function later on the main thread, in posting order, like `ui::post`; any thread may post.
// Only asio's `dispatch` from the main thread itself runs a function at once. A coroutine spawned on it runs between
// the loop's other events, so it must only wait, never block. It cannot use asio's I/O objects or timers (their
// services run on an io_context, not on this loop); instead it waits with `async_ready` for a file descriptor and with
// an `Alarm` for a time, both GLib sources on the same loop. An Alarm is made, awaited, cancelled and destroyed on the
// main thread only.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error_code.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>

#include <chrono>
#include <memory>
#include <utility>

namespace platform::main_loop {

namespace detail {

struct Task {
    virtual ~Task() = default;
    virtual void run() = 0;
};

template <class F>
std::unique_ptr<Task> task(F f) {
    struct Boxed final : Task {
        explicit Boxed(F g) : f(std::move(g)) {}
        void run() override { std::move(f)(); }
        F f;
    };
    return std::make_unique<Boxed>(std::move(f));
}

void post(std::unique_ptr<Task> task);
// Runs `done` on the main thread once `fd` can be read (or written), has hung up or failed.
void watch(int fd, bool writing, std::unique_ptr<Task> done);
asio::execution_context& context();
bool on_main_thread();

}  // namespace detail

class Executor {
public:
    Executor() = default;

    asio::execution_context& query(asio::execution::context_t) const noexcept { return detail::context(); }
    asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
        if (possibly_) return asio::execution::blocking.possibly;
        return asio::execution::blocking.never;
    }
    Executor require(asio::execution::blocking_t::never_t) const noexcept { return Executor(false); }
    // What asio's `dispatch` asks for: already on the main thread, the function runs at once.
    Executor require(asio::execution::blocking_t::possibly_t) const noexcept { return Executor(true); }

    template <class F>
    void execute(F f) const {
        if (possibly_ && detail::on_main_thread()) {
            std::move(f)();
        } else {
            detail::post(detail::task(std::move(f)));
        }
    }

    friend bool operator==(const Executor&, const Executor&) noexcept { return true; }
    friend bool operator!=(const Executor&, const Executor&) noexcept { return false; }

private:
    explicit Executor(bool possibly) : possibly_(possibly) {}
    bool possibly_ = false;
};

// True for an executor that is (or wraps) `Executor`.
inline bool runs(const asio::any_io_executor& executor) {
    return &asio::query(executor, asio::execution::context) == &detail::context();
}

// Completes on the main thread once `fd` is ready for reading (`writing` false) or writing, or has hung up or
// failed; the caller then reads or writes without blocking and learns which.
template <class Token>
auto async_ready(int fd, bool writing, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [fd, writing](auto handler) { detail::watch(fd, writing, detail::task(std::move(handler))); }, token);
}

// A one-shot wake-up at a deadline, or earlier when cancelled. `time_point::max()` never fires by itself.
class Alarm {
public:
    using Clock = std::chrono::steady_clock;

    explicit Alarm(Clock::time_point deadline) : deadline_(deadline) {}
    ~Alarm();
    Alarm(const Alarm&) = delete;
    Alarm& operator=(const Alarm&) = delete;

    // Ends the wait at once (also one that has not begun yet). A wait completes without an error either way, as
    // asio's timers complete theirs (their cancel's error is ignored by the waits here).
    void cancel();

    template <class Token>
    auto async_wait(Token&& token) {
        return asio::async_initiate<Token, void(asio::error_code)>(
            [this](auto handler) {
                start(detail::task([h = std::move(handler)]() mutable { std::move(h)(asio::error_code()); }));
            },
            token);
    }

private:
    void start(std::unique_ptr<detail::Task> done);
    void finish();

    Clock::time_point deadline_;
    std::unique_ptr<detail::Task> waiting_;
    unsigned source_ = 0;
    bool cancelled_ = false;
};

}  // namespace platform::main_loop
