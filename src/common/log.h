// log.h — the process-wide logger.
//
// Every line carries a target, the module path that writes it ("tolvo_desktop_lib::scheme"); lines the page
// forwards use "tolvo". The filter comes from PIRL_LOG: a bare level ("debug") sets the level of every target,
// "target=level" pairs separated by commas set it for targets that begin with that text (the longest match wins),
// a bare target enables everything below it; unset means "info". PIRL_LOG_STYLE picks colours: "always",
// "never", else automatic. Lines go to the standard error stream in spdlog's default layout.
//
// `install` is called once by `run` before any other thread exists; `target` may be called from any thread.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

// The parsed form of a PIRL_LOG text.
struct Filter {
    spdlog::level::level_enum fallback = spdlog::level::info;
    std::vector<std::pair<std::string, spdlog::level::level_enum>> directives;  // target prefix -> level

    static Filter parse(std::string_view text);
    spdlog::level::level_enum level_for(std::string_view target) const;
};

// Reads PIRL_LOG and PIRL_LOG_STYLE and installs the logger. Later calls change nothing.
void install();

// The logger of one target, created on first use with the level the filter gives it.
std::shared_ptr<spdlog::logger> target(const std::string& name);

}  // namespace logging
