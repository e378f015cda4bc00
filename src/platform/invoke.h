// invoke.h — page-to-native commands, as the window shell hands them to the application.
//
// The page calls `window.__QUARN_INTERNALS__.invoke(command, args)`, which POSTs to "ipc://localhost/<command>"
// (the name percent-encoded) with JSON ("application/json") or raw bytes ("application/octet-stream"). The shell
// takes the Origin from the headers WebKit sets and the sending web view from the request itself, never from page
// data; refuses a request without an Origin; applies the permission store; and only then calls the application's
// invoke handler. Every answer carries Access-Control-Allow-Origin set to the request's Origin, and its
// Content-Length when it is known (a streamed answer of unknown length has none), which lets the page read a large
// answer straight into one buffer.
#pragma once

#include "platform/scheme.h"

#include <optional>
#include <string>

namespace platform {

struct Invoke {
    std::string command;  // decoded, byte for byte as the page sent it
    std::string window_label;
    std::string webview_label;
    std::string origin;                      // never empty: a request without one is refused before
    std::optional<std::string> webview_url;  // the sending web view's current URL, when it has one
    // The URL of the document the sending web view's main frame shows: that of its last committed load, so a load
    // that has only started does not count yet. None for a web view the shell did not make.
    std::optional<std::string> main_frame_url;
    bool bytes_body = false;  // raw bytes; else `body` is the JSON text
    std::string body;
};

// The one answer of a command. Callable from any thread; only the first answer counts.
class InvokeResolver {
public:
    InvokeResolver(Responder responder, std::string origin)
        : responder_(std::move(responder)), origin_(std::move(origin)) {}

    void json(std::string json_text) const;  // a JSON value, already serialised
    // Raw bytes: `data`, then `rest`, then what `streamed` gives as it arrives.
    void bytes(std::string data, std::string rest = {}, std::shared_ptr<StreamedBody> streamed = {}) const;
    void fail(std::string json_text) const;       // the failure value as JSON (a string, or an object)
    void fail_text(std::string_view text) const;  // a plain failure text, sent as a JSON string

private:
    void send(int status, const char* content_type, std::string body, std::string rest = {},
              std::shared_ptr<StreamedBody> streamed = {}) const;
    Responder responder_;
    std::string origin_;
};

// Returns whether the request was handled (answered now or later). For an unhandled one the shell answers
// "Command {} not found".
using InvokeHandler = std::function<bool(App&, Invoke, InvokeResolver)>;

}  // namespace platform
