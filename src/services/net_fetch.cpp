// net_fetch.cpp — the course of one fetch and one streamed read, the registry, and the header rules.
//
// A fetch's course is decided once (an atomic flag): by its head, by its failure, or by the cancel waiter. A
// failure or a cancel removes the entry, drops the exchange (which closes an unfinished connection) and answers;
// the loser does nothing. A head is answered at once, its body following chunk by chunk as the page reads the
// answer, so the shell never holds a whole body (one announced as small is read whole first): the entry lives on until
// that body ends, fails or loses its reader, and a cancel meanwhile fails the body's waiting chunk and closes the
// connection. An event stream's head parks the open response instead. A read is decided the same way between its chunk
// and the cancel. Callbacks come from the HTTP client's thread, the run time and the registry's cancel; none of them
// blocks.
#include "services/net_fetch.h"

#include "common/text.h"
#include "common/url.h"
#include "platform/runtime.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace net_fetch {
namespace {

using common::json::Object;
using common::json::Value;

constexpr const char* cancelled_text = "cancelled";
// A body announced at no more than this is read whole and answered in one piece: for a small body the hand-overs
// of a streamed answer cost more than its bytes.
constexpr std::uint64_t whole_body_limit = 256 << 10;

bool visible(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7e);
    });
}

std::optional<std::string> first_value(const http::Headers& headers, std::string_view lower_name) {
    for (const auto& [name, value] : headers) {
        if (common::ascii_lower(name) == lower_name) return value;
    }
    return std::nullopt;
}

// Names and values that would change what the request says beyond the header itself are refused before anything
// is sent: a line break or NUL would start a header (or a request) of the page's making.
Result<void> check_header(const std::string& name, const std::string& value) {
    if (!is_token(name)) return common::fail("invalid HTTP header name");
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return common::fail("invalid HTTP header value");
    }
    return {};
}

Result<http::Headers> read_header_pairs(const Value& value) {
    if (!value.is_array()) return common::fail(common::json::detail::invalid_type(value, "a sequence"));
    http::Headers headers;
    for (const auto& pair : value) {
        if (!pair.is_array()) return common::fail(common::json::detail::invalid_type(pair, "a tuple of size 2"));
        if (pair.size() != 2) {
            return common::fail("invalid length " + std::to_string(pair.size()) + ", expected a tuple of size 2");
        }
        auto name = TRY(common::json::decode<std::string>(pair[0]));
        auto text = TRY(common::json::decode<std::string>(pair[1]));
        headers.emplace_back(std::move(name), std::move(text));
    }
    return headers;
}

// The body's length when the head tells it for the bytes the page gets: one Content-Length, no content coding to
// undo, and a response that has a body at all.
std::optional<std::uint64_t> body_length(const http::Head& head, bool head_only) {
    if (head_only || head.status == 204 || head.status == 304 || (head.status >= 100 && head.status <= 199)) {
        return std::nullopt;
    }
    std::optional<std::uint64_t> length;
    for (const auto& [name, value] : head.headers) {
        auto lower = common::ascii_lower(name);
        if (lower == "content-encoding" && common::ascii_lower(value) != "identity") return std::nullopt;
        if (lower != "content-length") continue;
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (length || ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
        length = n;
    }
    return length;
}

Value response_json(long status, const http::Headers& headers, bool streaming) {
    Value pairs = Value::array();
    for (const auto& [name, value] : headers) pairs.push_back(Value::array({name, value}));
    Value out = Value::object();
    out["status"] = status;
    out["statusText"] = std::string(reason_phrase(status));
    out["headers"] = std::move(pairs);
    out["streaming"] = streaming;
    return out;
}

// One fetch from registration to its answer.
struct Course : std::enable_shared_from_this<Course> {
    std::shared_ptr<NetFetches> fetches;
    std::string id;
    std::shared_ptr<Pending> pending;
    std::string redirect;
    Answered answered;
    std::atomic<bool> decided{false};
    std::uint64_t waiter = 0;
    std::mutex mutex;
    std::shared_ptr<http::Exchange> exchange;

    bool decide() { return !decided.exchange(true); }
    std::shared_ptr<http::Exchange> take_exchange() {
        std::lock_guard hold(mutex);
        return std::move(exchange);
    }
    std::shared_ptr<http::Exchange> current_exchange() {
        std::lock_guard hold(mutex);
        return exchange;
    }
    // Every ending but a parked stream: the entry goes, the exchange goes, then the answer.
    void end(Result<ipc::Answer> answer) {
        pending->forget(waiter);
        fetches->remove(id, *pending);
        take_exchange().reset();
        answered(std::move(answer));
    }

    void on_head(Result<http::Head> head);
    void park(http::Head head, services::AsyncLock::Guard slot);

    // The body of an answered head, pulled by the page's reading of the answer: one chunk per ask. A cancel fails
    // the ask that waits and closes the connection; the end of the reading ends the course.
    platform::StreamedBody::Give waiting;  // under `mutex`
    bool head_only = false;                // a HEAD request: whatever Content-Length says, no body follows
    void next_piece(platform::StreamedBody::Give give);
    platform::StreamedBody::Give take_waiting();
    void cancel_body();
    void end_body();
};

void Course::on_head(Result<http::Head> head) {
    if (decided) return;
    if (!head) {
        if (decide()) end(common::fail(head.error()));
        return;
    }
    if (redirect == "error" && head->status >= 300 && head->status <= 399) {
        if (decide()) end(common::fail("redirect refused (redirect: \"error\")"));
        return;
    }
    if (is_event_stream(head->headers)) {
        auto self = shared_from_this();
        pending->response_lock->lock(platform::runtime::io().get_executor(),
                                     [self, head = std::move(*head)](services::AsyncLock::Guard slot) mutable {
                                         self->park(std::move(head), std::move(slot));
                                     });
        return;
    }
    auto length = body_length(*head, head_only);
    if (length && *length <= whole_body_limit) {
        auto exchange = current_exchange();
        if (!exchange) return;
        exchange->read_all([self = shared_from_this(), head = std::move(*head)](Result<std::string> body) {
            if (!self->decide()) return;
            if (!body) return self->end(common::fail(body.error()));
            self->end(ipc::frame(response_json(head.status, page_headers(head.headers), false), std::move(*body)));
        });
        return;
    }
    if (!decide()) return;
    // The reader's hold on the course: when the body lets its source go (ended, failed, or nobody reads), the
    // course ends with it.
    struct Reader {
        std::shared_ptr<Course> course;
        ~Reader() { course->end_body(); }
    };
    auto reader = std::shared_ptr<Reader>(new Reader{shared_from_this()});
    auto body = platform::StreamedBody::make(
        [reader](platform::StreamedBody::Give give) { reader->course->next_piece(std::move(give)); }, length);
    answered(ipc::frame(response_json(head->status, page_headers(head->headers), false), std::move(body)));
}

void Course::next_piece(platform::StreamedBody::Give give) {
    std::shared_ptr<http::Exchange> running;
    {
        std::lock_guard hold(mutex);
        running = exchange;
        if (running) waiting = std::move(give);
    }
    if (!running) return give(common::fail(cancelled_text));
    running->read_chunk([self = shared_from_this()](Result<std::string> chunk) {
        if (auto give = self->take_waiting()) give(std::move(chunk));
    });
}

platform::StreamedBody::Give Course::take_waiting() {
    std::lock_guard hold(mutex);
    return std::exchange(waiting, nullptr);
}

void Course::cancel_body() {
    auto give = take_waiting();
    take_exchange().reset();
    if (give) give(common::fail(cancelled_text));
}

void Course::end_body() {
    pending->forget(waiter);
    fetches->remove(id, *pending);
    take_waiting();
    take_exchange().reset();
}

void Course::park(http::Head head, services::AsyncLock::Guard slot) {
    if (!decide()) return;
    pending->forget(waiter);
    pending->response = take_exchange();
    slot.release();
    answered(ipc::frame(response_json(head.status, page_headers(head.headers), true), std::string()));
}

// One `net_read` from the slot's lock to its answer.
struct Read {
    std::shared_ptr<NetFetches> fetches;
    std::string id;
    std::shared_ptr<Pending> pending;
    Answered answered;
    services::AsyncLock::Guard slot;
    std::atomic<bool> decided{false};
    std::uint64_t waiter = 0;

    bool decide() { return !decided.exchange(true); }
};

void read_in_slot(std::shared_ptr<Read> read) {
    auto& pending = *read->pending;
    if (!pending.response) return read->answered(common::fail("not a streamed response"));
    if (pending.cancelled()) return read->answered(common::fail(cancelled_text));
    read->waiter = pending.on_cancel([read] {
        if (!read->decide()) return;
        // The entry is gone already; the open response goes with it, which closes its connection.
        read->pending->response.reset();
        read->slot.release();
        read->answered(common::fail(cancelled_text));
    });
    auto response = pending.response;
    response->read_chunk([read](Result<std::string> chunk) {
        if (!read->decide()) return;
        read->pending->forget(read->waiter);
        if (!chunk || chunk->empty()) {
            read->pending->response.reset();
            read->fetches->remove(read->id, *read->pending);
        }
        read->slot.release();
        if (!chunk) return read->answered(common::fail(chunk.error()));
        read->answered(ipc::bytes(std::move(*chunk)));
    });
}

}  // namespace

Result<FetchRequest> read_request(const Value& header) {
    auto object = TRY(Object::of_record(header, "struct FetchRequest", {"id", "url", "method", "headers", "redirect"}));
    FetchRequest request;
    request.id = TRY(object.required<std::string>("id"));
    request.url = TRY(object.required<std::string>("url"));
    request.method = TRY(object.required<std::string>("method"));
    request.headers = TRY(read_header_pairs(TRY(object.required<Value>("headers"))));
    request.redirect = TRY(object.required<std::string>("redirect"));
    return request;
}

std::string_view reason_phrase(long status) {
    // clang-format off
    static constexpr std::pair<long, std::string_view> phrases[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
        {208, "Already Reported"}, {226, "IM Used"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
        {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    // clang-format on
    for (const auto& [code, phrase] : phrases) {
        if (code == status) return phrase;
    }
    return "";
}

bool is_event_stream(const http::Headers& headers) {
    auto type = first_value(headers, "content-type");
    if (!type || !visible(*type)) return false;
    std::string_view v = *type;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    return common::ascii_lower(v).starts_with("text/event-stream");
}

http::Headers page_headers(const http::Headers& headers) {
    auto coding = first_value(headers, "content-encoding");
    const bool decoded = coding && !coding->empty() && common::ascii_lower(*coding) != "identity";
    std::vector<std::string> order;
    std::unordered_map<std::string, std::vector<std::string>> values;
    for (const auto& [name, value] : headers) {
        auto lower = common::ascii_lower(name);
        auto& list = values[lower];
        if (list.empty() && std::find(order.begin(), order.end(), lower) == order.end()) order.push_back(lower);
        list.push_back(value);
    }
    http::Headers out;
    for (const auto& name : order) {
        if (name == "set-cookie") continue;
        if (decoded && (name == "content-encoding" || name == "content-length")) continue;
        for (const auto& value : values[name]) {
            if (visible(value)) out.emplace_back(name, value);
        }
    }
    return out;
}

bool is_token(std::string_view text) {
    static constexpr std::string_view specials = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               specials.find(c) != std::string_view::npos;
    });
}

bool is_dropped(std::string_view name) {
    static constexpr std::array<std::string_view, 12> names = {
        "host",    "connection", "keep-alive", "content-length",  "transfer-encoding", "upgrade",
        "trailer", "te",         "origin",     "accept-encoding", "referer",           "cookie",
    };
    auto lower = common::ascii_lower(name);
    if (lower.starts_with("sec-") || lower.starts_with("proxy-")) return true;
    return std::find(names.begin(), names.end(), lower) != names.end();
}

bool Pending::cancelled() const {
    std::lock_guard hold(mutex_);
    return cancelled_;
}

std::uint64_t Pending::on_cancel(std::function<void()> wake) {
    {
        std::lock_guard hold(mutex_);
        if (!cancelled_) {
            waiters_.emplace(++next_waiter_, std::move(wake));
            return next_waiter_;
        }
    }
    asio::post(platform::runtime::io(), std::move(wake));
    return 0;
}

void Pending::forget(std::uint64_t waiter) {
    std::function<void()> gone;
    std::lock_guard hold(mutex_);
    if (auto found = waiters_.find(waiter); found != waiters_.end()) {
        // Destroyed once the mutex is free: a waiter may hold the last reference to what holds this entry.
        gone = std::move(found->second);
        waiters_.erase(found);
    }
}

void Pending::cancel() {
    std::map<std::uint64_t, std::function<void()>> waiters;
    {
        std::lock_guard hold(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        waiters.swap(waiters_);
    }
    for (auto& [id, wake] : waiters) asio::post(platform::runtime::io(), std::move(wake));
}

Result<std::shared_ptr<http::Client>> NetFetches::clients() {
    std::call_once(made_, [this] { clients_ = http::Client::make(options_); });
    return *clients_;
}

Result<std::shared_ptr<Pending>> NetFetches::enter(const std::string& id) {
    auto pending = std::make_shared<Pending>();
    std::lock_guard hold(mutex_);
    auto [at, inserted] = entries_.emplace(id, pending);
    if (inserted) return pending;
    if (at->second->cancelled()) {
        entries_.erase(at);
        return common::fail(cancelled_text);
    }
    return common::fail("duplicate request id");
}

std::shared_ptr<Pending> NetFetches::get(const std::string& id) const {
    std::lock_guard hold(mutex_);
    auto found = entries_.find(id);
    return found == entries_.end() ? nullptr : found->second;
}

void NetFetches::remove(const std::string& id, const Pending& which) {
    std::shared_ptr<Pending> gone;
    std::lock_guard hold(mutex_);
    if (auto found = entries_.find(id); found != entries_.end() && found->second.get() == &which) {
        gone = std::move(found->second);
        entries_.erase(found);
    }
}

void NetFetches::cancel(const std::string& id) {
    std::shared_ptr<Pending> entry;
    {
        std::lock_guard hold(mutex_);
        auto found = entries_.find(id);
        if (found == entries_.end()) {
            auto pre = std::make_shared<Pending>();
            pre->cancel();
            entries_.emplace(id, std::move(pre));
            return;
        }
        entry = std::move(found->second);
        entries_.erase(found);
    }
    entry->cancel();
}

void NetFetches::cancel_all() {
    decltype(entries_) all;
    {
        std::lock_guard hold(mutex_);
        all.swap(entries_);
    }
    for (auto& [id, entry] : all) entry->cancel();
}

std::size_t NetFetches::size() const {
    std::lock_guard hold(mutex_);
    return entries_.size();
}

void fetch(std::shared_ptr<NetFetches> fetches, const ipc::Frame& frame, Answered answered) {
    auto request = read_request(frame.header);
    if (!request) return answered(std::move(request).failure());
    auto clients = fetches->clients();
    if (!clients) return answered(std::move(clients).failure());
    auto pending = fetches->enter(request->id);
    if (!pending) return answered(std::move(pending).failure());

    auto course = std::make_shared<Course>();
    course->fetches = fetches;
    course->id = request->id;
    course->pending = *pending;
    course->redirect = request->redirect;
    course->head_only = request->method == "HEAD";
    course->answered = std::move(answered);

    // The checks that come before anything is sent; each ending removes the entry again.
    auto prepared = [&]() -> Result<http::Request> {
        auto url = TRY(url::parse(request->url));
        if (url.scheme() != "http" && url.scheme() != "https") {
            return common::fail("unsupported scheme " + std::string(url.scheme()));
        }
        if (!is_token(request->method)) return common::fail("invalid HTTP method");
        http::Request out;
        out.url = url.href().substr(0, url.href().find('#'));
        out.method = request->method;
        out.follow = request->redirect == "follow";
        for (auto& [name, value] : request->headers) {
            if (is_dropped(name)) continue;
            TRY(check_header(name, value));
            out.headers.emplace_back(std::move(name), std::move(value));
        }
        out.body = std::string(frame.body());
        return out;
    }();
    if (!prepared) {
        if (course->decide()) course->end(std::move(prepared).failure());
        return;
    }

    course->exchange = (*clients)->prepare(std::move(*prepared),
                                           [course](Result<http::Head> head) { course->on_head(std::move(head)); });
    course->waiter = course->pending->on_cancel([course] {
        if (course->decide()) return course->end(common::fail(cancelled_text));
        course->cancel_body();
    });
    if (auto exchange = course->current_exchange()) exchange->send();
}

void read(std::shared_ptr<NetFetches> fetches, const std::string& id, Answered answered) {
    auto pending = fetches->get(id);
    if (!pending) return answered(common::fail("unknown or finished request"));
    auto read = std::make_shared<Read>();
    read->fetches = std::move(fetches);
    read->id = id;
    read->pending = pending;
    read->answered = std::move(answered);
    pending->response_lock->lock(platform::runtime::io().get_executor(), [read](services::AsyncLock::Guard slot) {
        read->slot = std::move(slot);
        read_in_slot(read);
    });
}

}  // namespace net_fetch
