// log_capture.h — collecting the log lines that chosen targets write while a test runs. For test executables only.
#pragma once

#include "common/log.h"

#include <spdlog/sinks/ostream_sink.h>

#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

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

}  // namespace testing_support
