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

    // Waits for the answer of an async command.
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, [this] { return count > 0; });
    }
};

inline platform::InvokeResolver recorder(std::shared_ptr<Answer> answer) {
    return platform::InvokeResolver(platform::Responder([answer](platform::Response r) {
                                        std::lock_guard guard(answer->lock);
                                        ++answer->count;
                                        answer->status = r.status;
                                        answer->type = r.header("Content-Type").value_or("");
                                        answer->content_length = r.header("Content-Length").value_or("");
                                        answer->body = std::move(r.body) + r.body_rest;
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
