/*
 * Picks the links that may leave the application and opens them one by one on a background thread.
 * The caller's push only adds to a bounded list under a lock, and the thread takes links from its
 * front. The list lives in a shared state that both sides hold.
 */
#include "app/links.h"

#include "common/log.h"
#include "common/quote.h"
#include "common/spawn.h"
#include "common/text.h"

namespace {

const auto& log() {
    static auto logger = logging::target("tolvo_desktop_lib::web_tiles");
    return logger;
}

}  // namespace

namespace web_tiles {

// The queue is created on the first call and kept for the life of the process.
void open_externally(std::string url) {
    // Eight waiting links are more than a person asks for in the second or so the opener needs for each.
    static auto* queue = new links::OpenQueue("link opener", 8, [](const std::string& link) {
        auto opened = agent::clients::open_link(link);
        if (!opened) log()->warn("opening {} failed: {}", link, opened.error());
    });
    queue->push(std::move(url));
}

}  // namespace web_tiles

namespace links {

std::optional<std::string> external_link(const url::Url& url) {
    auto scheme = url.scheme();
    if (scheme == "tel" || scheme == "mailto") return url.href();
    if (scheme != "http" && scheme != "https") return std::nullopt;
    std::string host = common::ascii_lower(url.hostname());
    if (host.empty()) return std::nullopt;
    // Matches the name itself and anything below it: app.localhost is refused, while
    // example.localhost.com passes.
    if (host == "localhost" || host.ends_with(".localhost")) return std::nullopt;
    return url.href();
}

OpenQueue::OpenQueue(std::string thread_name, std::size_t bound, std::function<void(const std::string&)> open)
    : thread_name_(std::move(thread_name)), bound_(bound), open_(std::move(open)) {}

bool OpenQueue::push(std::string url) {
    bool start = false;
    {
        std::lock_guard guard(state_->lock);
        // Only waiting links count, not the one being opened, so a bound of 8 allows nine links in
        // hand.
        if (state_->waiting.size() >= bound_) {
            log()->warn("dropped the link {}: {} links are already waiting to open", common::debug_quote(url), bound_);
            return false;
        }
        state_->waiting.push_back(std::move(url));
        // The exchange happens under the lock, so exactly one push sees false and starts the
        // thread.
        start = !std::exchange(started_, true);
    }
    if (start) {
        // The thread gets its own share of the state and a copy of the function, so it does not
        // touch the OpenQueue object.
        common::spawn_detached(thread_name_, [state = state_, open = open_] {
            for (;;) {
                std::string next;
                {
                    std::unique_lock guard(state->lock);
                    // The condition is tested before sleeping, so the first link, queued before
                    // the thread existed, is found without a notification.
                    state->ready.wait(guard, [&] { return !state->waiting.empty(); });
                    next = std::move(state->waiting.front());
                    state->waiting.pop_front();
                }
                // Runs without the lock, so a slow opener does not hold up push.
                open(next);
            }
        });
    } else {
        state_->ready.notify_one();
    }
    return true;
}

}  // namespace links
