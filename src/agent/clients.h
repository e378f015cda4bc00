// clients.h — the agent client programs that the Connect section knows, and how each is pointed at tolvo-mcp.
//
// Eight clients, in the order the settings window lists them. Each registers the bridge program under the server
// name "tolvo-desktop" in its own MCP configuration; the overview reads those files afresh on every call (nothing
// is cached, so a change the user makes in a client shows at the next refresh) and never writes. Locations on this
// system: X is XDG_CONFIG_HOME when set and not empty, else ~/.config (~ is HOME):
//
//   goose           X/goose/config.yaml                      YAML mapping "extensions", its entry's "cmd"
//   claude-desktop  X/Claude/claude_desktop_config.json      JSON object "mcpServers"
//   cursor          ~/.cursor/mcp.json                       JSON object "mcpServers"
//   vscode          X/Code/User/mcp.json                     JSON object "servers"
//   lmstudio        ~/.lmstudio/mcp.json                     JSON object "mcpServers"
//   codex           $CODEX_HOME/config.toml, else ~/.codex/config.toml    TOML table "mcp_servers"
//   claude-code     none (a command line only)
//   gemini          ~/.gemini/settings.json                  JSON object "mcpServers"
//
// The bridge path goes into command lines and links as text. Command lines are for a POSIX shell, so the path is
// single-quoted whenever the shell would split, expand, glob or brace-expand it. Stateless; the overview blocks
// on file reads (it runs inline, once a second while the settings window is open), `open_link` on the opener.
#pragma once

#include "common/json.h"
#include "common/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace agent::clients {

inline constexpr const char* server_name = "tolvo-desktop";

std::optional<std::filesystem::path> claude_desktop_config();
std::optional<std::filesystem::path> codex_config();
// X as above; none when neither XDG_CONFIG_HOME nor HOME is set.
std::optional<std::filesystem::path> config_home();

// The bridge path as it appears in JSON, YAML and TOML. Those texts cannot hold other bytes, and a stand-in
// character would name another file, so a path that is not UTF-8 is refused rather than written.
Result<std::string> bridge_text(const std::filesystem::path& bridge);

// `text` as one word of a POSIX shell command line: unchanged when nothing in it is special, else single-quoted.
std::string shell_quote(std::string_view text);

// {"name":"tolvo-desktop","type":"stdio","command":<bridge>,"args":[]}
std::string vscode_json(const std::filesystem::path& bridge);

// The client's own install link for the bridge program; none for a client without one.
std::optional<std::string> link(std::string_view id, const std::filesystem::path& bridge);

// One entry per client, in table order: id, name, action, command (when it has one), configured and otherCommand
// (all but claude-code).
common::json::Value overview(const std::filesystem::path& bridge);

// Hands a URL or deeplink to the program the desktop has registered for it; refuses the schemes that name
// something on this machine or run code. Blocks until the handler has started: never on the main thread.
Result<void> open_link(std::string_view url);

}  // namespace agent::clients
