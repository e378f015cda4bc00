// net_fetch.h — HTTP requests on the page's behalf: `net_fetch`, `net_read` and `net_cancel`.
//
// The page hands the shell a request it may not make itself (no CORS, none of the web view's cookies, no Origin or
// Referer) as a frame: the header a FetchRequest {id, url, method, headers, redirect}, the body the request body.
// The answer is a frame whose header is the FetchResponse {status, statusText, headers, streaming} and whose body
// is the whole response body, sent on to the page chunk by chunk as it arrives, except for an event stream: that
// one is answered with its head, `streaming` true and no body, and its open response is parked under the id for
// `net_read` to pull chunk by chunk.
//
// NetFetches is the registry of fetches by the page's id. Its mutex is held for one look-up, insertion or removal,
// never across a wait. Each entry, a Pending, carries a cancel flag that only ever goes from false to true and
// wakes everyone waiting on the entry, and the response slot behind a fair AsyncLock. A cancel that comes before
// its fetch stays in the registry as a pre-cancel, which that fetch's registration consumes ("cancelled"). A fetch
// races every wait against the flag: whichever is first decides, and the other side is dropped, so a cancelled
// fetch leaves neither an entry nor a connection. `net_cancel` runs on the main thread and only flips the flag
// and takes the entry out; the wake-ups are posted to the run time, so it never waits for the network side.
//
// Entries are removed only by the fetch or read that owns them, and only while the registry still holds that very
// entry: an id freed by a cancel and taken again by a new fetch is never removed by the old one's ending.
#pragma once

#include "common/json.h"
#include "ipc/answer.h"
#include "ipc/frame.h"
#include "services/async_lock.h"
#include "services/http.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace net_fetch {

using Answered = std::function<void(Result<ipc::Answer>)>;

struct FetchRequest {
    std::string id;
    std::string url;
    std::string method;
    http::Headers headers;
    std::string redirect;  // "follow", "error"; anything else answers redirect responses as they are
};

// The header of a request frame, read strictly; also accepted as an array of the five values in that order.
Result<FetchRequest> read_request(const common::json::Value& header);

// The standard reason phrase of a status, "" for a code without one.
std::string_view reason_phrase(long status);
// The first Content-Type, leading white space dropped and letters lower-cased, begins with "text/event-stream";
// a value with a byte outside visible ASCII (tab aside) is never an event stream.
bool is_event_stream(const http::Headers& headers);
// The response's headers as the page gets them: names lower-cased, every value of one name together where that
// name first arrived, without Set-Cookie, without values holding a byte outside visible ASCII (tab aside), and
// without Content-Encoding and Content-Length when the client undid a content coding.
http::Headers page_headers(const http::Headers& headers);
// An HTTP token (RFC 9110): a method, a header name.
bool is_token(std::string_view text);
// The headers the page may not set: hop-by-hop, framing, and what would speak for the web view.
bool is_dropped(std::string_view name);

class Pending {
public:
    bool cancelled() const;
    // `wake` is posted to the run time once the fetch is cancelled, at once when it already is. The number
    // given back lets the waiter go with `forget`.
    std::uint64_t on_cancel(std::function<void()> wake);
    void forget(std::uint64_t waiter);
    // Sets the flag and posts every waiter; later calls change nothing.
    void cancel();

    // The slot and its lock: the parked open response of an event stream.
    const std::shared_ptr<services::AsyncLock> response_lock = services::AsyncLock::make();
    std::shared_ptr<http::Exchange> response;

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::uint64_t next_waiter_ = 0;
    std::map<std::uint64_t, std::function<void()>> waiters_;
};

class NetFetches {
public:
    explicit NetFetches(http::Options options = {}) : options_(std::move(options)) {}

    // The shell's HTTP client, made on the first call; a failure to make it stays, and every later call gives it.
    Result<std::shared_ptr<http::Client>> clients();

    // A new running entry, or "duplicate request id", or "cancelled" (consuming a pre-cancel).
    Result<std::shared_ptr<Pending>> enter(const std::string& id);
    std::shared_ptr<Pending> get(const std::string& id) const;
    // Takes the entry out when it is still `which`.
    void remove(const std::string& id, const Pending& which);
    // `net_cancel`: cancels and forgets the entry, or leaves a pre-cancel when there is none.
    void cancel(const std::string& id);
    // Cancels and forgets every entry: the page that knew their ids is gone.
    void cancel_all();
    std::size_t size() const;

private:
    http::Options options_;
    std::once_flag made_;
    std::optional<Result<std::shared_ptr<http::Client>>> clients_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Pending>> entries_;
};

// `net_fetch` from its decoded frame; `answered` is called exactly once, on any thread.
void fetch(std::shared_ptr<NetFetches> fetches, const ipc::Frame& frame, Answered answered);
// `net_read` of an id; `answered` is called exactly once, on any thread.
void read(std::shared_ptr<NetFetches> fetches, const std::string& id, Answered answered);

}  // namespace net_fetch
