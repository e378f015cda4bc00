#include "app/gate.h"

#include "common/quote.h"

#include <fmt/format.h>

namespace gate {
namespace {

constexpr std::string_view agent_window_commands[] = {
    "agent_ui_state",          "agent_ui_disconnect",     "agent_ui_add_to_client",    "agent_ui_set_recording",
    "agent_ui_reveal_export",  "agent_ui_remove_allowed", "agent_ui_pairing_decide",   "agent_ui_open_client_link",
    "agent_ui_pairing_info",   "agent_ui_export",         "agent_ui_clear_log",        "agent_ui_log_entry",
};

std::optional<std::string_view> origin_text(std::optional<std::string_view> header) {
    if (!header) return std::nullopt;
    for (unsigned char c : *header)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
    return header;
}

std::string shown(std::optional<std::string_view> value) {
    return value ? common::debug_quote(*value) : std::string("None");
}

}  // namespace

bool is_agent_window_command(std::string_view command) {
    for (auto name : agent_window_commands)
        if (name == command) return true;
    return false;
}

bool ipc_permitted(const Request& request) {
    auto origin = origin_text(request.origin);
    if (is_agent_window_command(request.command)) {
        bool agent_window = request.label == "agent-settings" || request.label.starts_with("agent-pairing-");
        return agent_window && origin == "tolvoagent://localhost";
    }
    return request.label == "main" && origin == "tolvo://app";
}

std::string refusal_line(std::string_view command, std::optional<std::string_view> origin,
                         std::optional<std::string_view> url) {
    return fmt::format("refused IPC {} (Origin header {}, window at {})", command, shown(origin), shown(url));
}

}  // namespace gate
