// scheme.h — custom URI schemes: what a handler is given and how its answer gets back to the web view.
//
// A handler sees one `Request` (method, URI as received, headers, body bytes) and answers one `Response`. An
// asynchronous handler gets a `Responder`, a one-shot completion that may be called on any thread and after the
// handler has returned; the answer is always handed to WebKit on the main thread, exactly once. A Responder that is
// dropped without being called answers 500 "no answer", so a request never hangs.
#pragma once

#include <functional>
#include <memory>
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

struct Response {
    int status = 200;
    Headers headers;  // "Content-Type" among them when the body has a type
    std::string body;
    // More of the body, sent after `body`: a large answer in two parts is never copied into one buffer.
    std::string body_rest = {};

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
