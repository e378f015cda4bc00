// scheme.cpp — Request and Response on top of WebKitURISchemeRequest.
//
// The Responder's shared state answers exactly once: the first call delivers, and a state destroyed unanswered
// delivers a 500 answer. The WebKit delivery finishes the request on the main thread: at once when it is called
// there, otherwise by moving its one reference to the request into a main-thread task, so the request is only
// ever touched there. A body that cannot be read to its
// end fails the request: a part of a body is never taken for the whole.
//
// A response with a StreamedBody is handed to WebKit as a GInputStream of our own, read asynchronously on the main
// thread: its fixed parts first, then the streamed body as it arrives. A read that finds nothing waiting stays
// pending until the body wakes it (through a main-thread task) or the read's cancellable fires; closing or
// finalising the stream closes the body, which drops its source.
#include "platform/gobject.h"
#include "platform/scheme_glue.h"
#include "platform/ui.h"

#include <libsoup/soup.h>

#include <strings.h>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>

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

// The stream of a streamed response. Its C++ state lives behind a pointer made in init and deleted in finalize.
struct BodyInputState {
    std::string fixed;  // the response's `body` and `body_rest`, read first
    std::size_t fixed_at = 0;
    std::shared_ptr<StreamedBody> body;
    GTask* pending = nullptr;  // the waiting read, holding a reference to the stream
    char* pending_into = nullptr;
    std::size_t pending_count = 0;
    GCancellable* cancellable = nullptr;
    gulong cancel_handler = 0;
};

struct TolvoBodyInput {
    GInputStream parent;
    BodyInputState* state;
};
struct TolvoBodyInputClass {
    GInputStreamClass parent;
};

G_DEFINE_TYPE(TolvoBodyInput, tolvo_body_input, G_TYPE_INPUT_STREAM)

void body_input_retry(GInputStream* stream);

// The body's wake-up must not keep the stream alive: the stream owns the body.
struct WeakStream {
    explicit WeakStream(GInputStream* stream) { g_weak_ref_init(&ref, stream); }
    ~WeakStream() { g_weak_ref_clear(&ref); }
    GWeakRef ref;
};

BodyInputState& state_of(gpointer stream) { return *reinterpret_cast<TolvoBodyInput*>(stream)->state; }

// What a read can have now: bytes copied, 0 at the end, a failure, or none (then `ready` runs when it can).
std::optional<Result<std::size_t>> read_now(GInputStream* stream, char* into, std::size_t count) {
    auto& s = state_of(stream);
    if (s.fixed_at < s.fixed.size()) {
        const std::size_t n = std::min(count, s.fixed.size() - s.fixed_at);
        std::memcpy(into, s.fixed.data() + s.fixed_at, n);
        s.fixed_at += n;
        if (s.fixed_at == s.fixed.size()) std::string().swap(s.fixed);
        return Result<std::size_t>(n);
    }
    if (!s.body) return Result<std::size_t>(std::size_t{0});
    return s.body->take(into, count, [weak = std::make_shared<WeakStream>(stream)] {
        ui::post([weak] {
            if (auto stream = GRef<GInputStream>::adopt(static_cast<GInputStream*>(g_weak_ref_get(&weak->ref)))) {
                body_input_retry(stream.get());
            }
        });
    });
}

void return_read(GTask* task, Result<std::size_t> read) {
    if (read) {
        g_task_return_int(task, static_cast<gssize>(*read));
    } else {
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", read.error().c_str());
    }
    g_object_unref(task);
}

void body_input_retry(GInputStream* stream) {
    auto& s = state_of(stream);
    GTask* task = s.pending;
    if (!task) return;
    std::optional<Result<std::size_t>> read;
    if (!g_task_return_error_if_cancelled(task)) {
        read = read_now(stream, s.pending_into, s.pending_count);
        if (!read) return;  // still nothing: the body wakes us again
    }
    if (s.cancel_handler) g_cancellable_disconnect(s.cancellable, s.cancel_handler);
    s.pending = nullptr;
    s.cancellable = nullptr;
    s.cancel_handler = 0;
    if (read) return return_read(task, std::move(*read));
    g_object_unref(task);
}

void body_input_read_async(GInputStream* stream, void* buffer, gsize count, int, GCancellable* cancellable,
                           GAsyncReadyCallback callback, gpointer user_data) {
    GTask* task = g_task_new(stream, cancellable, callback, user_data);
    auto& s = state_of(stream);
    if (s.pending) {
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_PENDING, "a read is already pending");
        g_object_unref(task);
        return;
    }
    if (g_task_return_error_if_cancelled(task)) return g_object_unref(task);
    auto read = read_now(stream, static_cast<char*>(buffer), count);
    if (read) return return_read(task, std::move(*read));
    s.pending = task;
    s.pending_into = static_cast<char*>(buffer);
    s.pending_count = count;
    if (cancellable) {
        s.cancellable = cancellable;
        // Called where the cancel happens, possibly inside this call; the pending read ends in a task of its own.
        s.cancel_handler =
            g_cancellable_connect(cancellable, G_CALLBACK(+[](GCancellable*, gpointer data) {
                                      ui::post([stream = GRef<GInputStream>::retain(G_INPUT_STREAM(data))] {
                                          body_input_retry(stream.get());
                                      });
                                  }),
                                  stream, nullptr);
    }
}

gssize body_input_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
    return g_task_propagate_int(G_TASK(result), error);
}

// A blocking read cannot wait for the body on the thread that feeds it; it takes what waits.
gssize body_input_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
    auto read = read_now(stream, static_cast<char*>(buffer), count);
    if (!read) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "nothing has arrived yet");
        return -1;
    }
    if (!*read) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", read->error().c_str());
        return -1;
    }
    return static_cast<gssize>(**read);
}

gboolean body_input_close(GInputStream* stream, GCancellable*, GError**) {
    if (auto& body = state_of(stream).body) body->close();
    return TRUE;
}

void body_input_finalize(GObject* object) {
    auto* state = reinterpret_cast<TolvoBodyInput*>(object)->state;
    if (state->body) state->body->close();
    delete state;
    G_OBJECT_CLASS(tolvo_body_input_parent_class)->finalize(object);
}

void tolvo_body_input_class_init(TolvoBodyInputClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = body_input_finalize;
    klass->parent.read_fn = body_input_read;
    klass->parent.read_async = body_input_read_async;
    klass->parent.read_finish = body_input_read_finish;
    klass->parent.close_fn = body_input_close;
}

void tolvo_body_input_init(TolvoBodyInput* self) { self->state = new BodyInputState; }

GRef<GInputStream> streamed_input(std::string fixed, std::shared_ptr<StreamedBody> body) {
    auto stream = GRef<GInputStream>::adopt(G_INPUT_STREAM(g_object_new(tolvo_body_input_get_type(), nullptr)));
    auto& s = state_of(stream.get());
    s.fixed = std::move(fixed);
    s.body = std::move(body);
    return stream;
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

GRef<GInputStream> response_input(Response& response, gint64& length) {
    if (response.streamed) {
        auto announced = response.streamed->length();
        length = announced ? static_cast<gint64>(response.body.size() + response.body_rest.size() + *announced) : -1;
        return streamed_input(std::move(response.body) + response.body_rest, std::move(response.streamed));
    }
    auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new());
    length = 0;
    for (std::string* part : {&response.body, &response.body_rest}) {
        if (part->empty()) continue;
        auto* owned = new std::string(std::move(*part));
        length += static_cast<gint64>(owned->size());
        GBytesRef bytes(g_bytes_new_with_free_func(
            owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned));
        g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream.get()), bytes.get());
    }
    return stream;
}

void finish(WebKitURISchemeRequest* request, Response response) {
    gint64 length = 0;
    auto stream = response_input(response, length);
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
