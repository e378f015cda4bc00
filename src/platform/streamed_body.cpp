// streamed_body.cpp — the read-ahead queue between a body's source and the web view that reads it.
//
// One mutex guards the queue and the flags; the source and the reader's wake-up are always called with it
// released, since either may come straight back (a source that has its next piece at hand gives it inside the
// ask). At most one ask is out at a time, and a new one goes out only while fewer than `window` bytes wait, so the
// queue holds at most the window and one piece. The source is dropped before the reader is told of an end or a
// failure, so whatever the source held (a connection, a registry entry) is gone by the time the reader sees it.
// Any thread.
#include "platform/scheme.h"

#include <algorithm>
#include <cstring>

namespace platform {

std::shared_ptr<StreamedBody> StreamedBody::make(Source source, std::optional<std::uint64_t> length,
                                                 std::size_t window) {
    auto body = std::make_shared<StreamedBody>(length, std::max<std::size_t>(window, 1));
    body->source_ = std::make_shared<Source>(std::move(source));
    body->ask();
    return body;
}

void StreamedBody::ask() {
    std::shared_ptr<Source> source;
    {
        std::lock_guard hold(mutex_);
        if (asking_ || ended_ || failure_ || !source_ || waiting_ >= window_) return;
        asking_ = true;
        source = source_;
    }
    // The source may outlive the body (a piece still on its way): then what it gives is dropped.
    (*source)([self = weak_from_this()](Result<std::string> piece) {
        if (auto body = self.lock()) body->given(std::move(piece));
    });
}

void StreamedBody::given(Result<std::string> piece) {
    std::shared_ptr<Source> dropped;
    std::function<void()> ready;
    {
        std::lock_guard hold(mutex_);
        asking_ = false;
        if (!source_) return;  // closed: nobody reads any more
        if (!piece) {
            failure_ = piece.error();
        } else if (piece->empty()) {
            ended_ = true;
        } else {
            waiting_ += piece->size();
            pieces_.push_back(std::move(*piece));
        }
        if (ended_ || failure_) dropped = std::move(source_);
        ready = std::move(ready_);
        ready_ = nullptr;
    }
    dropped.reset();
    if (ready) ready();
    ask();
}

std::optional<Result<std::size_t>> StreamedBody::take(char* into, std::size_t count, std::function<void()> ready) {
    std::size_t copied = 0;
    {
        std::lock_guard hold(mutex_);
        while (copied < count && !pieces_.empty()) {
            const std::string& front = pieces_.front();
            const std::size_t n = std::min(count - copied, front.size() - offset_);
            std::memcpy(into + copied, front.data() + offset_, n);
            copied += n;
            offset_ += n;
            waiting_ -= n;
            if (offset_ == front.size()) {
                pieces_.pop_front();
                offset_ = 0;
            }
        }
        if (copied == 0 && count > 0) {
            // Every piece that came before a failure is read before the failure.
            if (failure_) return Result<std::size_t>(common::fail(*failure_));
            if (ended_) return Result<std::size_t>(std::size_t{0});
            ready_ = std::move(ready);
            return std::nullopt;
        }
    }
    ask();
    return Result<std::size_t>(copied);
}

void StreamedBody::close() {
    std::shared_ptr<Source> dropped;
    std::deque<std::string> pieces;
    std::function<void()> ready;
    {
        std::lock_guard hold(mutex_);
        dropped = std::move(source_);
        pieces.swap(pieces_);
        ready = std::move(ready_);
        ready_ = nullptr;
        waiting_ = offset_ = 0;
        if (!ended_ && !failure_) failure_ = "the body was closed before its end";
    }
}

}  // namespace platform
