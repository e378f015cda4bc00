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

void fail_handover(HostedRequests& requests, const HostedRequests::Queued& request, std::string_view error) {
    log()->warn("hosted app request {}: {}", request.url, error);
    respond(requests, request.id, plain(503, "Tolvo is not running"));
}

std::string serve_call(const HostedRequests::Queued& request) {
    return "window.__tolvoDesktopServeHosted && window.__tolvoDesktopServeHosted(" + std::to_string(request.id) + ", " +
           common::json::dump(Value(request.url)) + ");";
}

// A single request is the call alone, whose failure is the evaluation's. More are one call each in its own try; the
// value is then "" when every call ran, else the JSON text of [index, error text] for the calls that threw. Only
// the id and the URL reach the page: not the method, the request's headers or a body.
std::string handover_script(const std::vector<HostedRequests::Queued>& batch) {
    if (batch.size() == 1) return serve_call(batch[0]);
    std::string script = "(() => { const failed = [];\n";
    for (std::size_t i = 0; i < batch.size(); ++i) {
        script +=
            "try { " + serve_call(batch[i]) + " } catch (e) { failed.push([" + std::to_string(i) + ", String(e)]); }\n";
    }
    return script + "return failed.length ? JSON.stringify(failed) : \"\"; })()";
}

// The calls that threw, from the evaluation's value; a value that is not ours (the page replaced JSON) names none,
// and those requests end by their time-out.
void fail_thrown(HostedRequests& requests, const std::vector<HostedRequests::Queued>& batch, const std::string& value) {
    if (batch.size() == 1 || value.empty()) return;
    auto failed = common::json::parse(value);
    if (!failed || !failed->is_array()) return;
    for (const auto& entry : *failed) {
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_number_unsigned() || !entry[1].is_string()) continue;
        auto index = entry[0].get<std::size_t>();
        if (index < batch.size()) fail_handover(requests, batch[index], entry[1].get<std::string>());
    }
}

// Main thread: hands the queued requests to the page in one evaluation and, when it reports, the ones that came
// meanwhile in the next, until none is left. A call that threw fails its request; an evaluation that failed as a
// whole (the window closed meanwhile, the page gone) fails all of its batch.
void hand_over(platform::App& app, std::shared_ptr<HostedRequests> requests) {
    auto batch = requests->take_queued();
    if (batch.empty()) return;
    auto window = app.window("main");
    if (!window) {
        for (const auto& request : batch) fail_handover(*requests, request, "the window is closed");
        return hand_over(app, std::move(requests));
    }
    auto script = handover_script(batch);  // before the callback takes the batch
    window->eval_text(script, [&app, requests, batch = std::move(batch)](Result<std::string> ran) mutable {
        if (ran) {
            fail_thrown(*requests, batch, *ran);
        } else {
            for (const auto& request : batch) fail_handover(*requests, request, ran.error());
        }
        hand_over(app, std::move(requests));
    });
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

bool HostedRequests::queue(std::uint64_t id, std::string url) {
    queued_.push_back({id, std::move(url)});
    return !handing_over_;
}

std::vector<HostedRequests::Queued> HostedRequests::take_queued() {
    handing_over_ = !queued_.empty();
    return std::exchange(queued_, {});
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
    // With no evaluation on its way the request goes at once; otherwise with the others that wait for it.
    if (requests->queue(id, url)) hand_over(app, requests);
    // Started at once rather than when the evaluation reports back: a request is never left without an end.
    start_timeout(std::move(requests), id, std::move(url));
}

}  // namespace hosted
