// wait.h — the few things the gateway's tasks wait for, each safe to touch from any thread.
//
//   Slot<T>     a one-shot reply: filled once, or dropped by its owner without a value; the waiter learns which.
//   Watched<T>  a value with one writer and any number of waiters, who also learn when the writer is gone.
//   Signal      a one-way notice that keeps its permit: once fired it stays fired, so none is lost.
//   Outbox      a connection's outgoing queue: any number of senders (counted handles), one receiver; the
//               receiver is done when the queue is empty and no sender is left.
//
// A coroutine waits with `until`, which must run on a strand or on the main loop: the timer that bounds the wait
// is only touched there, and a change wakes it by posting a cancel there. Nothing here ever blocks a thread, and no
// wake-up runs inline under the owner's lock. Only a slot's value and an outbox's push, made under no lock, may
// go on at once into a waiter on the same thread (a tool call's answer reaches its task, and the task's answer its
// writer, within the main loop's one turn).
#pragma once

#include "common/json.h"
#include "platform/main_loop.h"

#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace agent::wait {

using Clock = std::chrono::steady_clock;

// A waiter's wake-up. `now` is true when the change was made under no lock at all: a waiter whose task runs on
// the thread that made it may then go on at once instead of at its executor's next turn.
using Wake = std::function<void(bool now)>;

// Something to wait for. `ready_or_arm` runs under the owner's lock: true when the wait is over; otherwise it
// keeps `wake` and calls it once at the next change.
class Waitable {
public:
    virtual ~Waitable() = default;
    virtual bool ready_or_arm(Wake wake) = 0;
};

class Wakers {
public:
    void add(Wake wake) { list_.push_back(std::move(wake)); }
    // Under the owner's lock: every waiter's wake-up is posted.
    void fire() { take().fire_now(false); }
    // The waiters taken out under the owner's lock, to be woken once it is released.
    Wakers take() { return std::exchange(*this, {}); }
    void fire_now(bool now = true) {
        for (auto& wake : list_) wake(now);
        list_.clear();
    }

private:
    std::vector<Wake> list_;
};

namespace detail {

// The waits of a task on the main loop (connections are served there) and of one on an io_context strand differ
// only in their timer; `Timer` has `cancel` and `async_wait` and is only touched on the task's executor.
template <class Timer, class Executor>
asio::awaitable<bool> until_with(std::shared_ptr<Waitable> waitable, Clock::time_point deadline,
                                 const Executor& executor) {
    for (;;) {
        auto timer = std::make_shared<Timer>(executor, deadline);
        auto wake = [timer, executor](bool now) {
            if (now) {
                asio::dispatch(executor, [timer] { timer->cancel(); });
            } else {
                asio::post(executor, [timer] { timer->cancel(); });
            }
        };
        if (waitable->ready_or_arm(wake)) co_return true;
        if (Clock::now() >= deadline) co_return false;
        asio::error_code ignored;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

struct MainTimer : platform::main_loop::Alarm {
    template <class Executor>
    MainTimer(const Executor&, Clock::time_point deadline) : Alarm(deadline) {}
};

inline bool on_main_loop(const asio::any_io_executor& executor) { return platform::main_loop::runs(executor); }

}  // namespace detail

// True when `waitable` became ready, false when the deadline passed first.
inline asio::awaitable<bool> until(std::shared_ptr<Waitable> waitable, Clock::time_point deadline) {
    auto executor = co_await asio::this_coro::executor;
    if (detail::on_main_loop(executor)) {
        co_return co_await detail::until_with<detail::MainTimer>(std::move(waitable), deadline, executor);
    }
    co_return co_await detail::until_with<asio::steady_timer>(std::move(waitable), deadline, executor);
}

inline asio::awaitable<void> sleep(std::chrono::milliseconds duration) {
    auto executor = co_await asio::this_coro::executor;
    if (detail::on_main_loop(executor)) {
        platform::main_loop::Alarm alarm(Clock::now() + duration);
        asio::error_code ignored;
        co_await alarm.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        co_return;
    }
    asio::steady_timer timer(executor, duration);
    asio::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// `set` must be called under no lock: its waiter may go on inside it. Dropping only posts the wake-up.
template <class T>
class Slot : public Waitable {
public:
    void set(T value) {
        Wakers woken;
        {
            std::lock_guard guard(lock_);
            if (value_ || dropped_) return;
            value_ = std::move(value);
            woken = wakers_.take();
        }
        woken.fire_now();
    }
    void drop() {
        std::lock_guard guard(lock_);
        if (value_) return;
        dropped_ = true;
        wakers_.fire();
    }
    // The value, or none when the slot was dropped (or is still empty).
    std::optional<T> take() {
        std::lock_guard guard(lock_);
        return std::move(value_);
    }
    bool ready_or_arm(Wake wake) override {
        std::lock_guard guard(lock_);
        if (value_ || dropped_) return true;
        wakers_.add(std::move(wake));
        return false;
    }

    // The sending end: dropping it without a value drops the slot.
    class Sender {
    public:
        explicit Sender(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
        Sender(Sender&&) = default;
        Sender& operator=(Sender&&) = default;
        ~Sender() {
            if (slot_) slot_->drop();
        }
        void send(T value) {
            if (slot_) std::exchange(slot_, nullptr)->set(std::move(value));
        }

    private:
        std::shared_ptr<Slot> slot_;
    };

private:
    std::mutex lock_;
    std::optional<T> value_;
    bool dropped_ = false;
    Wakers wakers_;
};

// Ready for a waiter once `done(value)` holds or the writer is gone.
template <class T>
class Watched : public Waitable {
public:
    explicit Watched(T value, std::function<bool(const T&)> done) : value_(std::move(value)), done_(std::move(done)) {}

    T get() const {
        std::lock_guard guard(lock_);
        return value_;
    }
    void set(T value) {
        std::lock_guard guard(lock_);
        value_ = std::move(value);
        wakers_.fire();
    }
    void writer_gone() {
        std::lock_guard guard(lock_);
        gone_ = true;
        wakers_.fire();
    }
    bool gone() const {
        std::lock_guard guard(lock_);
        return gone_;
    }
    bool ready_or_arm(Wake wake) override {
        std::lock_guard guard(lock_);
        if (gone_ || done_(value_)) return true;
        wakers_.add(std::move(wake));
        return false;
    }

private:
    mutable std::mutex lock_;
    T value_;
    bool gone_ = false;
    std::function<bool(const T&)> done_;
    Wakers wakers_;
};

class Signal : public Waitable {
public:
    void fire() {
        std::function<void()> listener;
        {
            std::lock_guard guard(lock_);
            fired_ = true;
            wakers_.fire();
            listener = listener_;
        }
        if (listener) listener();
    }
    bool fired() const {
        std::lock_guard guard(lock_);
        return fired_;
    }
    // Called on every fire from then on (it must only post); the one listener replaces any earlier one.
    void listen(std::function<void()> listener) {
        std::lock_guard guard(lock_);
        listener_ = std::move(listener);
    }
    bool ready_or_arm(Wake wake) override {
        std::lock_guard guard(lock_);
        if (fired_) return true;
        wakers_.add(std::move(wake));
        return false;
    }

private:
    mutable std::mutex lock_;
    bool fired_ = false;
    std::function<void()> listener_;
    Wakers wakers_;
};

class Outbox : public Waitable, public std::enable_shared_from_this<Outbox> {
public:
    using Value = common::json::Value;

    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<Outbox> box) : box_(std::move(box)) {
            if (box_) box_->attach();
        }
        Sender(const Sender& other) : Sender(other.box_) {}
        Sender(Sender&& other) noexcept : box_(std::move(other.box_)) {}
        Sender& operator=(Sender other) noexcept {
            std::swap(box_, other.box_);
            return *this;
        }
        ~Sender() {
            if (box_) box_->detach();
        }
        // Dropped silently once the receiver has ended.
        void send(Value value) const {
            if (box_) box_->push(std::move(value));
        }

    private:
        std::shared_ptr<Outbox> box_;
    };

    static std::shared_ptr<Outbox> make() { return std::make_shared<Outbox>(); }
    Sender sender() { return Sender(shared_from_this()); }

    // Everything queued so far; empty when there is nothing yet or nothing more will come (see `finished`).
    std::deque<Value> take_all() {
        std::lock_guard guard(lock_);
        return std::exchange(queue_, {});
    }
    bool finished() const {
        std::lock_guard guard(lock_);
        return queue_.empty() && senders_ == 0;
    }
    // The receiver has ended: what is queued and what comes later is dropped.
    void close() {
        std::lock_guard guard(lock_);
        closed_ = true;
        queue_.clear();
    }
    bool ready_or_arm(Wake wake) override {
        std::lock_guard guard(lock_);
        if (!queue_.empty() || senders_ == 0) return true;
        wakers_.add(std::move(wake));
        return false;
    }

private:
    void attach() {
        std::lock_guard guard(lock_);
        ++senders_;
    }
    void detach() {
        std::lock_guard guard(lock_);
        if (--senders_ == 0) wakers_.fire();
    }
    // The writer goes on at once only when the push is made on its own thread, the main loop, where answers are
    // sent under no lock. The Bridge sends its notifications under its lock, but from a timer of the run time, so
    // that wake-up is posted.
    void push(Value value) {
        Wakers woken;
        {
            std::lock_guard guard(lock_);
            if (closed_) return;
            queue_.push_back(std::move(value));
            woken = wakers_.take();
        }
        woken.fire_now();
    }

    mutable std::mutex lock_;
    std::deque<Value> queue_;
    int senders_ = 0;
    bool closed_ = false;
    Wakers wakers_;
};

}  // namespace agent::wait
