// links.h — links that leave the application, handed to the system's default program for them.
//
// `agent::clients::open_link` (agent/clients.h, beside the agent clients' install links) is the one place that
// asks the system to open a URL (platform::open_uri, GIO's default handler), refusing the schemes that name
// something on this machine or run code. It returns once the handler has been started. `web_tiles::open_externally`
// hands a link to one opener thread through a short queue, for callers that must not wait (the main thread): a page
// that asks for many links at once gets the first few opened and the rest dropped with a warning, never a thread or a
// program per link. `external_link` is the rule for links that the page asks to open: mail and telephone links, and web
// pages not on this machine's "localhost" names.
#pragma once

#include "agent/clients.h"
#include "common/result.h"
#include "common/url.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace web_tiles {

void open_externally(std::string url);

}  // namespace web_tiles

namespace links {

// The text to open for a parsed URL, or nothing when the application does not let the system open it.
std::optional<std::string> external_link(const url::Url& url);

// Links opened one after another on one thread of its own, started with the first link. At most `bound` links
// wait; `push` drops one more (false) and logs a warning. Any thread.
class OpenQueue {
public:
    OpenQueue(std::string thread_name, std::size_t bound, std::function<void(const std::string&)> open);
    bool push(std::string url);

private:
    struct State {
        std::mutex lock;
        std::condition_variable ready;
        std::deque<std::string> waiting;
    };
    std::string thread_name_;
    std::size_t bound_;
    std::function<void(const std::string&)> open_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    bool started_ = false;  // under state_->lock
};

}  // namespace links
