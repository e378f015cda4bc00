// agent_socket.h — where the agent socket lives, the one rule that tolvo-desktop and tolvo-mcp both follow.
//
// The folder is "$HOME/.local/share/<bundle id>", taken from HOME alone: agent clients start tolvo-mcp with a
// cut-down environment, so XDG variables cannot be relied on there. The gateway makes the folder 0700 and the
// socket "agent.sock" in it 0600; tolvo-mcp connects only when the folder is the user's own and private. Pure;
// any thread.
#pragma once

#include "common/build_settings.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace common::agent_socket {

inline constexpr std::string_view file_name = "agent.sock";

// None when there is no HOME.
inline std::optional<std::filesystem::path> folder(const char* home) {
    if (!home) return std::nullopt;
    return std::filesystem::path(home) / ".local" / "share" / build_settings::bundle_id;
}

}  // namespace common::agent_socket
