// hosted.h — hosted applications on the scheme "tolvoapp": requests that the main page serves.
//
// The shell has none of a hosted application's files. Each request to a host of the form "app-<a>-<b>" is given a
// fresh id (1, 2, 3 ... in arrival order, never reused in a run), entered with its responder in `HostedRequests`,
// and handed to the main page by evaluating `__tolvoDesktopServeHosted(id, url)`; the page answers with the
// command `hosted_respond`. Whichever comes first of the page's answer, a failed evaluation (503) and the time-out
// (504) takes the responder out of the table under the one lock and calls it after the lock is released; the
// others find nothing. So every request is answered exactly once, and the Responder hands that answer to WebKit on
// the main thread. The host "tolvo-relay" is served by relay.h on the blocking pool.
//
// At most one evaluation is on its way to the page: a request that finds none goes at once, and the ones that
// arrive while one is on its way (a page loading many assets) wait for it and go together in the next, one
// evaluation calling `__tolvoDesktopServeHosted` for each in id order, each call in its own try. One that throws
// fails its request alone (503). So a single request waits for nothing, and a burst costs the web process's main
// thread one evaluation message for many requests instead of one each.
//
// `handle` runs on the main thread; `respond` and `answer` on any thread; a time-out is a timer on the run time
// holding the id, the URL and a shared reference to the table, so no thread waits for a pending request.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "platform/scheme.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform {
class App;
}

namespace hosted {

// The JSON header of a `hosted_respond` frame; the frame's body is the response body. Read from an object
// {"id", "status", "headers"} or an array [id, status, headers?]; other keys are ignored, a repeated key is the
// reader's "duplicate field" failure, and "headers" maps names to string values (absent: none; null is refused).
struct HostedResponseHeader {
    std::uint64_t id = 0;
    std::uint16_t status = 0;
    platform::Headers headers;  // in the order the page gave them
};

Result<HostedResponseHeader> read_header(const common::json::Value& header);

class HostedRequests {
public:
    explicit HostedRequests(std::chrono::milliseconds timeout = std::chrono::seconds(30)) : timeout(timeout) {}

    // Enters the responder under the next id (the first is 1) and returns the id.
    std::uint64_t add(platform::Responder responder);
    // Takes the responder of a pending id out of the table; none when the id is not pending.
    std::optional<platform::Responder> take(std::uint64_t id);
    std::size_t pending_count() const;

    const std::chrono::milliseconds timeout;  // how long the page has to answer

    // Main thread only: the requests not yet handed to the page, while an evaluation is on its way. `queue` says
    // whether none is on its way (the caller then hands over at once); `take_queued` empties the list, and an
    // evaluation is on its way from a call that gave requests until the next call.
    struct Queued {
        std::uint64_t id;
        std::string url;
    };
    bool queue(std::uint64_t id, std::string url);
    std::vector<Queued> take_queued();

private:
    std::vector<Queued> queued_;
    bool handing_over_ = false;
    std::atomic<std::uint64_t> next_id_{0};
    mutable std::mutex pending_lock_;  // "pending": held only to enter or take out one entry
    std::unordered_map<std::uint64_t, platform::Responder> pending_;
};

// The shell's own answers: the status, "Content-Type: text/plain; charset=utf-8" and the text.
platform::Response plain(int status, std::string_view text);

// Hands the response to the pending request of that id and returns true; false (the response dropped) when the id
// is not pending.
bool respond(HostedRequests& requests, std::uint64_t id, platform::Response response);

// The work of `hosted_respond`: fails with "invalid status code" outside 100 to 999, "invalid HTTP header name"
// or "failed to parse header value" for a header field that HTTP does not allow (a value with CR or LF among
// them); names are taken in lower case, "transfer-encoding", "content-encoding" and "content-length" left out, and
// a repeated name adds a value. Then answers the request; an id that is no longer pending is not a failure.
Result<void> answer(HostedRequests& requests, const HostedResponseHeader& header, std::string body);

// True for a host "app-" + 1 to 13 of [0-9a-z] + "-" + one or more of [0-9a-z], compared as received.
bool is_app_host(std::string_view host);

// The handler of the scheme "tolvoapp". Main thread; answers every request through the responder, at once or
// later.
void handle(platform::App& app, platform::Request request, platform::Responder responder);

// The WebRTC blocker (page/webrtc-blocker.js), the main window's every-frame script at document start.
extern const std::string_view webrtc_blocker_js;

// Starts the time-out of a pending request: once the table's time-out has passed, answers 504 "Tolvo did not
// answer" and logs the URL, unless the request was answered before.
void start_timeout(std::shared_ptr<HostedRequests> requests, std::uint64_t id, std::string url);

}  // namespace hosted
