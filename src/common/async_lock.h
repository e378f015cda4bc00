// async_lock.h — a fair lock for work that waits without holding a thread: a fetch's response slot, a socket's
// read half and its write half, the peer dispatcher's node slot.
//
// `lock` never blocks: the continuation runs once the lock is the caller's, holding it through a Guard, and the
// lock passes on when that Guard goes. Callers are served strictly in the order they asked. A continuation is
// always posted to the executor the caller named, never run inline, so it never runs under the lock's mutex or
// inside whoever let the lock go (a socket's continuations go to its strand). Any thread may lock and release.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace common {

class AsyncLock : public std::enable_shared_from_this<AsyncLock> {
public:
    // Holds the lock while it lives; moving it moves the hold.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : lock_(std::move(other.lock_)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                lock_ = std::move(other.lock_);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (auto lock = std::exchange(lock_, nullptr)) lock->pass_on();
        }

    private:
        friend class AsyncLock;
        explicit Guard(std::shared_ptr<AsyncLock> lock) : lock_(std::move(lock)) {}
        std::shared_ptr<AsyncLock> lock_;
    };

    static std::shared_ptr<AsyncLock> make() { return std::make_shared<AsyncLock>(); }

    void lock(asio::any_io_executor executor, std::function<void(Guard)> then) {
        {
            std::lock_guard hold(mutex_);
            if (held_) {
                waiting_.emplace_back(std::move(executor), std::move(then));
                return;
            }
            held_ = true;
        }
        grant(std::move(executor), std::move(then));
    }

private:
    void grant(asio::any_io_executor executor, std::function<void(Guard)> then) {
        asio::post(executor,
                   [then = std::move(then), guard = Guard(shared_from_this())]() mutable { then(std::move(guard)); });
    }

    void pass_on() {
        std::pair<asio::any_io_executor, std::function<void(Guard)>> next;
        {
            std::lock_guard hold(mutex_);
            if (waiting_.empty()) {
                held_ = false;
                return;
            }
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
        grant(std::move(next.first), std::move(next.second));
    }

    std::mutex mutex_;
    bool held_ = false;
    std::deque<std::pair<asio::any_io_executor, std::function<void(Guard)>>> waiting_;
};

}  // namespace common
