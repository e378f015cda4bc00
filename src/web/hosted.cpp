// hosted.cpp — the scheme "tolvoapp": checks in a fixed order (relay host, host form, method, main web view), the
// pending-request table, the page's answer and the time-out.
//
// The responder leaves the table only through `take`, under the lock, and is called only after the lock is
// released, so a responder that finishes at once (on the main thread) never runs with the lock held, and the
// answer, the failed evaluation and the time-out can race freely: the one that takes the entry answers.
#include "web/hosted.h"

#include "common/log.h"
#include "common/text.h"
#include "platform/app.h"
#include "platform/runtime.h"
#include "web/relay.h"
#include "web/scheme.h"
#include "web/web_root.h"

#include <asio/steady_timer.hpp>

namespace hosted {
namespace {

using common::json::Object;
using common::json::Value;

const auto& log() {
    static auto logger = logging::target("tolvo_desktop_lib::hosted");
    return logger;
}

bool label_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

// RFC 9110's token characters: the names HTTP allows.
bool token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!token_char(c)) return false;
    return true;
}

// No byte below 32 but tab, and no DEL: CR and LF could end the field and start another.
bool valid_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 32 && c != '\t') || c == 127) return false;
    return true;
}

}  // namespace

Result<HostedResponseHeader> read_header(const Value& value) {
    auto object = TRY(Object::of_record(value, "struct HostedResponseHeader", {"id", "status", "headers"}));
    HostedResponseHeader header;
    header.id = TRY(object.required<std::uint64_t>("id"));
    header.status = TRY(object.required<std::uint16_t>("status"));
    // Present counts, null included: null is not an empty map.
    if (auto headers = object.required<Value>("headers")) {
        if (!headers->is_object()) return common::fail(common::json::detail::invalid_type(*headers, "a map"));
        for (const auto& [name, field] : headers->get_ref<const Value::object_t&>()) {
            header.headers.emplace_back(name, TRY(common::json::decode<std::string>(field)));
        }
    }
    return header;
}

std::uint64_t HostedRequests::add(platform::Responder responder) {
    auto id = next_id_.fetch_add(1, std::memory_order_relaxed) + 1;
    std::lock_guard guard(pending_lock_);
    pending_.emplace(id, std::move(responder));
    return id;
}

std::optional<platform::Responder> HostedRequests::take(std::uint64_t id) {
    std::lock_guard guard(pending_lock_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return std::nullopt;
    auto responder = std::move(it->second);
    pending_.erase(it);
    return responder;
}

std::size_t HostedRequests::pending_count() const {
    std::lock_guard guard(pending_lock_);
    return pending_.size();
}

platform::Response plain(int status, std::string_view text) {
    return platform::Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(text)};
}

bool respond(HostedRequests& requests, std::uint64_t id, platform::Response response) {
    auto responder = requests.take(id);
    if (!responder) return false;
    (*responder)(std::move(response));
    return true;
}

Result<void> answer(HostedRequests& requests, const HostedResponseHeader& header, std::string body) {
    if (header.status < 100 || header.status > 999) return common::fail("invalid status code");
    platform::Response response{header.status, {}, std::move(body)};
    for (const auto& [name, value] : header.headers) {
        auto lower = common::ascii_lower(name);
        if (lower == "transfer-encoding" || lower == "content-encoding" || lower == "content-length") continue;
        if (!valid_name(name)) return common::fail("invalid HTTP header name");
        if (!valid_value(value)) return common::fail("failed to parse header value");
        response.headers.emplace_back(std::move(lower), value);
    }
    respond(requests, header.id, std::move(response));
    return {};
}

bool is_app_host(std::string_view host) {
    if (!host.starts_with("app-")) return false;
    host.remove_prefix(4);
    auto dash = host.find('-');
    if (dash == std::string_view::npos || dash < 1 || dash > 13 || dash + 1 == host.size()) return false;
    for (std::size_t i = 0; i < host.size(); ++i)
        if (i != dash && !label_char(host[i])) return false;
    return true;
}

void start_timeout(std::shared_ptr<HostedRequests> requests, std::uint64_t id, std::string url) {
    auto timer = std::make_shared<asio::steady_timer>(platform::runtime::io(), requests->timeout);
    // The timer keeps itself alive through its own handler; it always runs its full time.
    timer->async_wait([timer, requests = std::move(requests), id, url = std::move(url)](const std::error_code&) {
        if (respond(*requests, id, plain(504, "Tolvo did not answer"))) {
            log()->warn("hosted app request timed out: {}", url);
        }
    });
}

void handle(platform::App& app, platform::Request request, platform::Responder responder) {
    std::string url = request.uri;
    const auto host = scheme::parse_target(url).host;  // as received: empty without one
    if (common::ascii_lower(host) == "tolvo-relay") {
        auto root = app.state<web_root::ActiveWeb>()->current();
        platform::runtime::spawn_blocking(
            [root = std::move(root), request = std::move(request), responder = std::move(responder)] {
                responder(relay::handle(root, request));
            });
        return;
    }
    if (!is_app_host(host)) return responder(plain(404, "unknown app origin"));
    if (request.method != "GET" && request.method != "HEAD") return responder(plain(405, "method not allowed"));
    auto window = app.window("main");
    if (!window || !window->web_view()) return responder(plain(503, "Tolvo is not running"));

    auto requests = app.state<HostedRequests>();
    auto id = requests->add(std::move(responder));
    // Only the URL reaches the page: not the method, the request's headers or a body.
    auto script = "window.__tolvoDesktopServeHosted && window.__tolvoDesktopServeHosted(" + std::to_string(id) + ", " +
                  common::json::dump(Value(url)) + ");";
    window->eval(script, [requests, id, url](Result<void> ran) {
        if (ran) return;
        log()->warn("hosted app request {}: {}", url, ran.error());
        respond(*requests, id, plain(503, "Tolvo is not running"));
    });
    // Started at once rather than when the evaluation reports back: a request is never left without an end.
    start_timeout(std::move(requests), id, std::move(url));
}

}  // namespace hosted
