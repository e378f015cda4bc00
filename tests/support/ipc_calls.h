// ipc_calls.h — running page commands in unit tests without a display: a resolver that records the one answer
// the invoke of a JSON command from the main window, and the context of an App made directly, which carries the
// build's own name, version and identifier. For test executables only.
#pragma once

#include "common/build_settings.h"
#include "platform/context.h"
#include "platform/invoke.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace testing_support {

struct Answer {
    std::mutex lock;
    std::condition_variable changed;
    int count = 0;
    int status = 0;
    std::string type, body, content_length;
    bool streamed = false;     // the body came after the head, as it arrived
    std::string body_failure;  // how a streamed body failed after its head, if it did

    // Waits for the answer of an async command.
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, [this] { return count > 0; });
    }
};

// Reads a streamed body to its end as it arrives, as the web view would, and then counts the answer.
struct BodyDrain {
    std::shared_ptr<platform::StreamedBody> body;
    std::shared_ptr<Answer> answer;
    std::string got;
    char buffer[1 << 16];

    static void pump(const std::shared_ptr<BodyDrain>& d) {
        for (;;) {
            auto read = d->body->take(d->buffer, sizeof d->buffer, [d] { pump(d); });
            if (!read) return;  // woken when more has come
            if (*read && **read > 0) {
                d->got.append(d->buffer, **read);
                continue;
            }
            std::lock_guard guard(d->answer->lock);
            d->answer->body += d->got;
            if (!*read) d->answer->body_failure = read->error();
            ++d->answer->count;
            d->answer->changed.notify_all();
            return;
        }
    }
};

inline platform::InvokeResolver recorder(std::shared_ptr<Answer> answer) {
    return platform::InvokeResolver(
        platform::Responder([answer](platform::Response r) {
            std::unique_lock guard(answer->lock);
            answer->status = r.status;
            answer->type = r.header("Content-Type").value_or("");
            answer->content_length = r.header("Content-Length").value_or("");
            answer->body = std::move(r.body) + r.body_rest;
            answer->streamed = r.streamed != nullptr;
            if (r.streamed) {
                answer->changed.notify_all();  // the head is in
                guard.unlock();
                BodyDrain::pump(std::make_shared<BodyDrain>(BodyDrain{std::move(r.streamed), answer, {}, {}}));
                return;
            }
            ++answer->count;
            answer->changed.notify_all();
        }),
        "tolvo://app");
}

inline platform::Invoke json_invoke(std::string command, std::string args) {
    platform::Invoke invoke;
    invoke.command = std::move(command);
    invoke.window_label = invoke.webview_label = "main";
    invoke.origin = "tolvo://app";
    invoke.body = std::move(args);
    return invoke;
}

inline platform::Context app_context() {
    platform::Context context;
    context.config.product_name = "Tolvo";
    context.config.version = build_settings::version;
    context.config.identifier = build_settings::bundle_id;
    return context;
}

}  // namespace testing_support
