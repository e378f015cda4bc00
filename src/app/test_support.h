// test_support.h — running page commands in unit tests without a display: an App made directly, a resolver that
// records the one answer, and a sink that collects log lines of chosen targets.
#pragma once

#include "app/context.h"
#include "common/log.h"
#include "platform/app.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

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

// Collects every line that the named targets write while it lives.
class LogCapture {
public:
    explicit LogCapture(std::initializer_list<const char*> targets) {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink_->set_pattern("[%n] [%l] %v");
        for (auto t : targets) {
            auto logger = logging::target(t);
            logger->sinks().push_back(sink_);
            loggers_.push_back(logger);
        }
    }
    ~LogCapture() {
        for (auto& l : loggers_) l->sinks().pop_back();
    }
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    std::vector<std::shared_ptr<spdlog::logger>> loggers_;
};

}  // namespace test_support
