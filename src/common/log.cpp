// log.cpp — the logger behind logging::target. One colour sink on stderr is shared by every target's logger;
// each logger gets its level from the filter when the target is first used. A target used before `install` (a
// configuration that logs while it is built) gets a plain sink and the default level until `install` gives it the
// filter's level and the sink of PIRL_LOG_STYLE like every other.
#include "common/log.h"
#include "common/text.h"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace logging {
namespace {

std::optional<spdlog::level::level_enum> level_named(std::string_view name) {
    std::string lower = common::ascii_lower(name);
    if (lower == "trace") return spdlog::level::trace;
    if (lower == "debug") return spdlog::level::debug;
    if (lower == "info") return spdlog::level::info;
    if (lower == "warn") return spdlog::level::warn;
    if (lower == "error") return spdlog::level::err;
    if (lower == "off") return spdlog::level::off;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

struct State {
    std::mutex lock;
    Filter filter;
    bool installed = false;
    spdlog::sink_ptr sink;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

State& state() {
    static auto* s = new State();  // never destroyed: threads may still log while the process ends
    return *s;
}

}  // namespace

Filter Filter::parse(std::string_view text) {
    Filter f;
    while (!text.empty()) {
        auto comma = text.find(',');
        auto item = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = level_named(item)) {
                f.fallback = *level;
            } else {
                f.directives.emplace_back(std::string(item), spdlog::level::trace);
            }
            continue;
        }
        auto name = trim(item.substr(0, eq));
        auto level = level_named(trim(item.substr(eq + 1)));
        if (!level) continue;  // an unreadable directive is ignored, as a typo should not silence everything
        if (name.empty()) {
            f.fallback = *level;
        } else {
            f.directives.emplace_back(std::string(name), *level);
        }
    }
    return f;
}

spdlog::level::level_enum Filter::level_for(std::string_view target) const {
    std::size_t best = 0;
    auto level = fallback;
    for (const auto& [prefix, lvl] : directives) {
        if (target.substr(0, prefix.size()) == prefix && prefix.size() >= best) {
            best = prefix.size();
            level = lvl;
        }
    }
    return level;
}

void install() {
    auto& s = state();
    std::lock_guard guard(s.lock);
    if (s.installed) return;
    s.installed = true;
    const char* filter = std::getenv("PIRL_LOG");
    s.filter = Filter::parse(filter ? filter : "info");
    auto mode = spdlog::color_mode::automatic;
    if (const char* style = std::getenv("PIRL_LOG_STYLE")) {
        std::string_view v = style;
        if (v == "always") mode = spdlog::color_mode::always;
        if (v == "never") mode = spdlog::color_mode::never;
    }
    s.sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    s.sink->set_level(spdlog::level::trace);
    // No other thread exists yet, so the early loggers can be changed in place.
    for (auto& [name, logger] : s.loggers) {
        logger->sinks() = {s.sink};
        logger->set_level(s.filter.level_for(name));
    }
}

std::shared_ptr<spdlog::logger> target(const std::string& name) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    if (auto it = s.loggers.find(name); it != s.loggers.end()) return it->second;
    if (!s.sink) {
        // A unit test that never calls install still gets a working logger.
        s.sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::never);
    }
    auto logger = std::make_shared<spdlog::logger>(name, s.sink);
    logger->set_level(s.filter.level_for(name));
    logger->flush_on(spdlog::level::trace);
    s.loggers.emplace(name, logger);
    return logger;
}

}  // namespace logging
