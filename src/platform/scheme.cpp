// scheme.cpp — Request and Response on top of WebKitURISchemeRequest.
//
// The Responder's shared state answers exactly once: the first call delivers, and a state destroyed unanswered
// delivers a 500 answer. The WebKit delivery finishes the request on the main thread: at once when it is called
// there, otherwise by moving its one reference to the request into a main-thread task, so the request is only
// ever touched there. A body that cannot be read to its
// end fails the request: a part of a body is never taken for the whole.
#include "platform/gobject.h"
#include "platform/scheme_glue.h"
#include "platform/ui.h"

#include <libsoup/soup.h>

#include <strings.h>
#include <algorithm>
#include <atomic>
#include <charconv>

namespace platform {
namespace {

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const { return find_header(headers, name); }
std::optional<std::string> Response::header(std::string_view name) const { return find_header(headers, name); }

struct Responder::State {
    explicit State(std::function<void(Response)> d) : deliver(std::move(d)) {}
    ~State() {
        if (!answered.exchange(true))
            deliver(Response{500, {{"Content-Type", "text/plain; charset=utf-8"}}, "no answer"});
    }
    std::function<void(Response)> deliver;
    std::atomic<bool> answered{false};
};

Responder::Responder(std::function<void(Response)> deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

void Responder::operator()(Response response) const {
    if (state_->answered.exchange(true)) return;
    state_->deliver(std::move(response));
}

namespace detail {

Result<std::string> read_body(GInputStream* body, std::size_t announced) {
    // WebKit's body stream tells no size; the request's Content-Length does. The announced bytes are read straight
    // into the one buffer that goes on to the command (frames of many MiB); whatever comes beyond them is read
    // through a small buffer, so a command of a few bytes never clears or maps a large piece it does not use.
    std::string bytes(std::min(announced, max_announced_body), '\0');
    std::size_t had = 0;
    auto read = [body](char* into, std::size_t count) -> Result<std::size_t> {
        GErrorOut error;
        gssize n = g_input_stream_read(body, into, count, nullptr, error.out());
        if (n < 0) {
            return common::fail(std::string("the request body could not be read: ") +
                                (error ? error->message : "unknown error"));
        }
        return static_cast<std::size_t>(n);
    };
    while (had < bytes.size()) {
        std::size_t n = TRY(read(bytes.data() + had, bytes.size() - had));
        if (n == 0) break;
        had += n;
    }
    bytes.resize(had);
    char piece[1 << 16];
    for (;;) {
        std::size_t n = TRY(read(piece, sizeof piece));
        if (n == 0) return bytes;
        bytes.append(piece, n);
    }
}

Result<Request> read_request(WebKitURISchemeRequest* request) {
    Request r;
    if (const char* method = webkit_uri_scheme_request_get_http_method(request)) r.method = method;
    if (r.method.empty()) r.method = "GET";
    r.uri = webkit_uri_scheme_request_get_uri(request);
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter it;
        soup_message_headers_iter_init(&it, headers);
        const char *name, *value;
        while (soup_message_headers_iter_next(&it, &name, &value)) r.headers.emplace_back(name, value);
    }
    if (auto body = GRef<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request))) {
        std::size_t announced = 0;
        if (auto length = r.header("Content-Length")) {
            auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
            if (ec != std::errc() || end != length->data() + length->size()) announced = 0;
        }
        r.body = TRY(read_body(body.get(), announced));
    }
    return r;
}

void finish(WebKitURISchemeRequest* request, Response response) {
    auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new());
    gint64 length = 0;
    for (std::string* part : {&response.body, &response.body_rest}) {
        if (part->empty()) continue;
        auto* owned = new std::string(std::move(*part));
        length += static_cast<gint64>(owned->size());
        GBytesRef bytes(g_bytes_new_with_free_func(
            owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned));
        g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream.get()), bytes.get());
    }
    auto reply = GRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(response.status), nullptr);
    // WebKit keeps the Content-Type out of the page's view unless it is also in the header map.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    if (auto type = response.header("Content-Type")) {
        webkit_uri_scheme_response_set_content_type(reply.get(), type->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(reply.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

Responder make_responder(WebKitURISchemeRequest* request) {
    // Called once; the reference moves on into the main-thread task, so it is never dropped on another thread. An
    // answer given on the main thread (every main-thread command) is finished at once: the page has it before
    // anything the command set off can come back to it, instead of one turn of the main loop later.
    return Responder([request = GRef<WebKitURISchemeRequest>::retain(request)](Response response) mutable {
        if (ui::is_main_thread()) {
            auto owned = std::move(request);
            finish(owned.get(), std::move(response));
            return;
        }
        ui::post([request = std::move(request), response = std::move(response)]() mutable {
            finish(request.get(), std::move(response));
        });
    });
}

}  // namespace detail
}  // namespace platform
