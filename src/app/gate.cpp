/*
 * Decides from the command name, window label, Origin and main frame whether a page command may
 * run, and words the log line for a refusal. The command name picks which pair of window and
 * Origin is required.
 */
#include "app/gate.h"

#include "app/context.h"
#include "common/quote.h"

#include <fmt/format.h>

namespace gate {
namespace {

std::optional<std::string_view> origin_text(std::optional<std::string_view> header) {
    if (!header) return std::nullopt;
    for (unsigned char c : *header)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
    return header;
}

// Quoting keeps a present value apart from the bare None of a missing one and escapes characters
// such as a newline, so the log entry stays on one line.
std::string shown(std::optional<std::string_view> value) {
    return value ? common::debug_quote(*value) : std::string("None");
}

}  // namespace

bool is_agent_window_command(std::string_view command) {
    for (auto name : app::context::agent_ui_commands())
        if (name == command) return true;
    return false;
}

bool ipc_permitted(const Request& request) {
    if (!request.local_main_frame) return false;
    auto origin = origin_text(request.origin);
    if (is_agent_window_command(request.command)) {
        bool agent_window = request.label == "agent-settings" || request.label.starts_with("agent-pairing-");
        // An empty optional never equals a text, so a missing or rejected Origin is refused here
        // without a check of its own.
        return agent_window && origin == "tolvoagent://localhost";
    }
    return request.label == "main" && origin == "tolvo://app";
}

std::string refusal_line(std::string_view command, std::optional<std::string_view> origin,
                         std::optional<std::string_view> url) {
    return fmt::format("refused IPC {} (Origin header {}, window at {})", command, shown(origin), shown(url));
}

}  // namespace gate
