// flusher.cpp — the flusher of flusher.h.
#include "common/flusher.h"

#include <unistd.h>

namespace common {

std::error_code sync_and_close(Fd& file) {
    // When fsync fails the descriptor stays open in file, and the Fd's destructor closes it.
    if (::fsync(file.get()) != 0) return last_error();
    return file.close();
}

Flusher::Flusher(unsigned threads) {
    try {
        while (workers_.size() < threads) workers_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
        // Fewer threads, or none: add() then flushes on the caller's thread.
    }
}

void Flusher::add(Fd file) {
    if (workers_.empty()) return flushed(std::move(file));
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < max_queued; });
    queue_.push_back(std::move(file));
    ready_.notify_one();
}

Result<void> Flusher::finish() {
    {
        // Set under the lock, so a worker about to sleep cannot miss the wake-up.
        std::lock_guard lock(mutex_);
        finishing_ = true;
    }
    ready_.notify_all();
    for (auto& worker : workers_) worker.join();
    // Emptied so that a later finish, as from the destructor, joins nothing and returns the same
    // result.
    workers_.clear();
    std::lock_guard lock(mutex_);
    if (error_) return fail(*error_);
    return {};
}

void Flusher::run() {
    for (;;) {
        Fd file;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return finishing_ || !queue_.empty(); });
            // An empty queue here means finishing_ is set, so workers drain what is queued before
            // they leave.
            if (queue_.empty()) return;
            file = std::move(queue_.front());
            queue_.pop_front();
        }
        room_.notify_one();
        flushed(std::move(file));
    }
}

void Flusher::flushed(Fd file) {
    // The slow flush runs outside the lock; only recording the first error takes it.
    const std::error_code error = sync_and_close(file);
    if (!error) return;
    std::lock_guard lock(mutex_);
    if (!error_) error_ = error.message();
}

}  // namespace common
