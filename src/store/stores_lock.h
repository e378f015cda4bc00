// stores_lock.h — the mutex behind the registry slot, the connection cache and every store connection.
//
// A plain mutex that also remembers when a holder left it by an exception: the state behind it may then be half
// changed (a batch half applied, a map half edited), so every later holder is refused with "poisoned lock: another
// task failed inside" instead of working on it. Nothing in the store code throws on purpose; this catches the
// allocation failures and library exceptions that still can. Any thread; the guard is owned by one thread at a time.
#pragma once

#include "common/result.h"

#include <exception>
#include <mutex>
#include <utility>

namespace store {

class Lock {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            // Still locked here: the unique_lock member lets go only after this body.
            if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }
        // For condition variables that wait on this lock.
        std::unique_lock<std::mutex>& unique() { return lock_; }

    private:
        friend class Lock;
        Guard(Lock& owner, std::unique_lock<std::mutex> lock)
            : owner_(&owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
        Lock* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Result<Guard> acquire() {
        std::unique_lock lock(mutex_);
        if (poisoned_) return common::fail("poisoned lock: another task failed inside");
        return Guard(*this, std::move(lock));
    }
    // For bookkeeping that must be undone even after a failure inside, such as the cache's set of stores being
    // removed: without it, callers waiting for that set to change would wait for ever.
    Guard acquire_even_if_poisoned() { return Guard(*this, std::unique_lock(mutex_)); }

private:
    std::mutex mutex_;
    bool poisoned_ = false;  // written and read only with mutex_ held
};

}  // namespace store
