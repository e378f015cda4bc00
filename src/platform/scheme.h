// scheme.h — custom URI schemes: what a handler is given and how its answer gets back to the web view.
//
// A handler sees one `Request` (method, URI as received, headers, body bytes) and answers one `Response`. An
// asynchronous handler gets a `Responder`, a one-shot completion that may be called on any thread and after the
// handler has returned; the answer is always handed to WebKit on the main thread, exactly once. A Responder that is
// dropped without being called answers 500 "no answer", so a request never hangs.
//
// A response may also carry a StreamedBody: more of the body, after `body` and `body_rest`, that arrives from its
// source piece by piece while the web view takes it, so a large body is never held whole on its way to the page.
#pragma once

#include "common/result.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

class App;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string uri;
    Headers headers;
    std::string body;

    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
};

// The rest of a body, pulled from its source with a bounded read-ahead. The source is asked for one piece at a
// time, on any thread, and only once the piece before has been given; `give` takes a piece of one or more bytes,
// an empty text for the end, or a failure, and may be called on any thread, inside the ask too. The body keeps
// asking while less than `window` bytes wait, so a source that is faster than its reader is paused, not buffered.
// The source is dropped as soon as the body has ended, failed or lost its reader (`close`): dropping it is how
// the producer learns that nobody wants more. Thread-safe.
class StreamedBody : public std::enable_shared_from_this<StreamedBody> {
public:
    using Give = std::function<void(Result<std::string>)>;
    using Source = std::function<void(Give)>;
    static constexpr std::size_t default_window = std::size_t{1} << 20;

    // Asks the source for its first piece at once.
    static std::shared_ptr<StreamedBody> make(Source source, std::optional<std::uint64_t> length = std::nullopt,
                                              std::size_t window = default_window);
    StreamedBody(std::optional<std::uint64_t> length, std::size_t window) : length_(length), window_(window) {}

    // The number of bytes the source will give, when it was known beforehand.
    std::optional<std::uint64_t> length() const { return length_; }

    // Reader side. Copies up to `count` waiting bytes into `into`: the number copied, 0 at the end, or the
    // failure. Nothing waiting yet: none, and `ready` is called once (any thread) when something does.
    std::optional<Result<std::size_t>> take(char* into, std::size_t count, std::function<void()> ready);
    // The reader is gone: the source is dropped and whatever comes from it later is thrown away.
    void close();

private:
    void ask();
    void given(Result<std::string> piece);

    const std::optional<std::uint64_t> length_;
    const std::size_t window_;
    std::mutex mutex_;
    std::shared_ptr<Source> source_;
    std::deque<std::string> pieces_;
    std::size_t offset_ = 0;   // taken of pieces_.front()
    std::size_t waiting_ = 0;  // bytes in pieces_ not yet taken
    bool asking_ = false;
    bool ended_ = false;
    std::optional<std::string> failure_;
    std::function<void()> ready_;
};

struct Response {
    int status = 200;
    Headers headers;  // "Content-Type" among them when the body has a type
    std::string body;
    // More of the body, sent after `body`: a large answer in two parts is never copied into one buffer.
    std::string body_rest = {};
    // More still, sent after `body_rest` as it arrives.
    std::shared_ptr<StreamedBody> streamed = {};

    std::optional<std::string> header(std::string_view name) const;
};

class Responder {
public:
    // `deliver` gets the one response. The window shell's own delivers to WebKit on the main thread; tests may
    // pass any function.
    explicit Responder(std::function<void(Response)> deliver);

    // Sends the response. Only the first call of all copies counts; later ones are ignored.
    void operator()(Response response) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct SchemeContext {
    App& app;
    std::string webview_label;
};

using AsyncSchemeHandler = std::function<void(SchemeContext, Request, Responder)>;
using SyncSchemeHandler = std::function<Response(SchemeContext, Request)>;

}  // namespace platform
