// clients.cpp — the client table, the command lines and links, and the overview of what each client registers.
#include "agent/clients.h"

#include "agent/codex.h"
#include "agent/goose.h"
#include "agent/settings.h"
#include "common/base64.h"
#include "common/files.h"
#include "common/text.h"
#include "platform/opener.h"

#include <cstdlib>

namespace agent::clients {
namespace {

namespace fs = std::filesystem;
using common::json::Value;

// Selects the reader that registered() uses for a client's file. With none, no file is looked up,
// and overview() leaves "configured" and "otherCommand" out of the entry.
enum class Format { yaml, json, toml, none };

// One row per client. The id is the key that location(), command_line() and link() compare
// against, so a new row also needs its branches there; an id they don't match gets no value.
struct Client {
    const char* id;
    const char* name;
    const char* action;
    Format format;
    const char* table;  // the server table of a JSON file
};

// clang-format off
constexpr Client table[] = {
    {"goose",          "Goose",          "config",  Format::yaml, nullptr},
    {"claude-desktop", "Claude Desktop", "config",  Format::json, "mcpServers"},
    {"cursor",         "Cursor",         "link",    Format::json, "mcpServers"},
    {"vscode",         "VS Code",        "link",    Format::json, "servers"},
    {"lmstudio",       "LM Studio",      "link",    Format::json, "mcpServers"},
    {"codex",          "Codex",          "config",  Format::toml, nullptr},
    {"claude-code",    "Claude Code",    "command", Format::none, nullptr},
    {"gemini",         "Gemini CLI",     "command", Format::json, "mcpServers"},
};
// clang-format on

std::optional<fs::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset. Otherwise an empty XDG_CONFIG_HOME would give the
    // relative path "Code/User/mcp.json", resolved against the working folder.
    if (!value || !*value) return std::nullopt;
    return fs::path(value);
}

std::optional<fs::path> home() { return env_path("HOME"); }

std::optional<fs::path> location(std::string_view id) {
    if (id == "goose") return goose::config_path();
    if (id == "claude-desktop") return claude_desktop_config();
    if (id == "codex") return codex_config();
    // Answered before HOME is required, because XDG_CONFIG_HOME alone is enough to place this
    // file.
    if (id == "vscode") {
        auto x = config_home();
        return x ? std::optional(*x / "Code" / "User" / "mcp.json") : std::nullopt;
    }
    auto h = home();
    if (!h) return std::nullopt;
    if (id == "cursor") return *h / ".cursor" / "mcp.json";
    if (id == "lmstudio") return *h / ".lmstudio" / "mcp.json";
    if (id == "gemini") return *h / ".gemini" / "settings.json";
    return std::nullopt;
}

// Walks root, server table, entry and "command", checking the type at each level. A missing file,
// broken JSON, an absent entry and a command of another type all come back as the same empty
// result.
std::optional<std::string> json_command(const fs::path& file, const char* server_table) {
    auto text = common::read_file(file);
    if (!text) return std::nullopt;
    auto root = common::json::parse(*text);
    if (!root || !root->is_object()) return std::nullopt;
    auto servers = root->find(server_table);
    if (servers == root->end() || !servers->is_object()) return std::nullopt;
    auto entry = servers->find(server_name);
    if (entry == servers->end() || !entry->is_object()) return std::nullopt;
    auto command = entry->find("command");
    if (command == entry->end() || !command->is_string()) return std::nullopt;
    return command->get<std::string>();
}

std::optional<std::string> registered(const Client& client, const fs::path& file) {
    switch (client.format) {
        case Format::yaml: {
            auto document = goose::read(file);
            return document ? goose::registered_command(*document) : std::nullopt;
        }
        // The row's table name matters only here; the rows of other formats hold a null pointer,
        // which must not reach json_command().
        case Format::json: return json_command(file, client.table);
        case Format::toml: {
            auto text = common::read_file(file);
            return text ? codex::registered_command(*text) : std::nullopt;
        }
        case Format::none: break;
    }
    return std::nullopt;
}

// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 and the ASCII blanks.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at `i` of valid UTF-8, and how many bytes it takes.
char32_t decode(std::string_view s, std::size_t i, std::size_t& length) {
    // The cast to unsigned char comes first: where char is signed, a byte such as 0xC2 would
    // otherwise widen to a huge value and fail the range tests below.
    auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    char32_t c = b(0);
    if (c < 0x80) return length = 1, c;
    // For example, the bytes C2 A0 give (0x02 << 6) | 0x20, which is 0xA0, the no-break space.
    // There is no bounds check, so a sequence cut short would be read past its end.
    if (c < 0xE0) return length = 2, ((c & 0x1F) << 6) | (b(1) & 0x3F);
    if (c < 0xF0) return length = 3, ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return length = 4, ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

// What a shell gives a meaning: quoting, expansion, redirection, lists, globbing, comments, the home folder and
// brace expansion.
constexpr std::string_view special = "'\"$`\\&;|<>()*?!#~{}[]";

bool needs_quotes(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        char32_t c = decode(text, i, length);
        // The test for ASCII must precede the narrowing to char. Without it U+0127 would be cut to
        // 0x27 and be taken for a single quote.
        if (is_white_space(c) || (c < 0x80 && special.find(static_cast<char>(c)) != std::string_view::npos)) {
            return true;
        }
        i += length;
    }
    return false;
}

// Inside single quotes a POSIX shell leaves everything but the single quote as it is. Each one
// therefore closes the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string single_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Every byte but ASCII letters and digits as %XX.
std::string percent_encode(std::string_view bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned bytes keep c >> 4 within 0 to 15, the valid indexes of hex. The byte 0xC3 becomes
    // %C3.
    for (unsigned char c : bytes) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// The conversion can change a path that is not UTF-8, so the result is text to show or embed;
// bridge_text() is the function that refuses such a path.
std::string display(const fs::path& bridge) { return common::utf8_lossy(bridge.native()); }

std::optional<std::string> command_line(std::string_view id, const fs::path& bridge) {
    std::string quoted = shell_quote(display(bridge));
    // The JSON is quoted as a whole, with no check by needs_quotes(), since its braces and double
    // quotes always need it. The path inside is not quoted separately, or the quotes would become
    // part of the command.
    if (id == "vscode") return "code --add-mcp " + single_quoted(vscode_json(bridge));
    if (id == "codex") return std::string("codex mcp add ") + server_name + " -- " + quoted;
    if (id == "claude-code") return std::string("claude mcp add --scope user ") + server_name + " -- " + quoted;
    if (id == "gemini") return std::string("gemini mcp add --scope user ") + server_name + " " + quoted;
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> config_home() {
    if (auto x = env_path("XDG_CONFIG_HOME")) return x;
    if (auto h = home()) return *h / ".config";
    return std::nullopt;
}

std::optional<fs::path> claude_desktop_config() {
    auto x = config_home();
    return x ? std::optional(*x / "Claude" / "claude_desktop_config.json") : std::nullopt;
}

std::optional<fs::path> codex_config() {
    // CODEX_HOME is the folder that holds the file itself, so ".codex" is added only under HOME.
    if (auto codex_home = env_path("CODEX_HOME")) return *codex_home / "config.toml";
    if (auto h = home()) return *h / ".codex" / "config.toml";
    return std::nullopt;
}

Result<std::string> bridge_text(const fs::path& bridge) {
    if (!common::valid_utf8(bridge.native())) {
        return common::fail("the path of tolvo-mcp is not UTF-8 text, so no client can be given it: " +
                            display(bridge));
    }
    return bridge.native();
}

std::string shell_quote(std::string_view text) {
    // This must come before needs_quotes(), because decode() relies on valid UTF-8.
    std::string valid = common::utf8_lossy(text);
    return needs_quotes(valid) ? single_quoted(valid) : valid;
}

std::string vscode_json(const fs::path& bridge) {
    Value entry = Value::object();
    entry["name"] = server_name;
    entry["type"] = "stdio";
    entry["command"] = display(bridge);
    entry["args"] = Value::array();
    return common::json::dump(entry);
}

std::optional<std::string> link(std::string_view id, const fs::path& bridge) {
    // This link carries the JSON percent-encoded directly, while the two below wrap theirs in
    // base64 first.
    if (id == "vscode") return "vscode:mcp/install?" + percent_encode(vscode_json(bridge));
    Value config = Value::object();
    config["command"] = display(bridge);
    config["args"] = Value::array();
    // Base64 can contain +, / and =, which have meanings of their own in a URL, so its output is
    // percent-encoded as well.
    std::string query = std::string("?name=") + server_name +
                        "&config=" + percent_encode(common::base64::encode(common::json::dump(config)));
    if (id == "lmstudio") return "lmstudio://add_mcp" + query;
    if (id == "cursor") return "cursor://anysphere.cursor-deeplink/mcp/install" + query;
    return std::nullopt;
}

Value overview(const fs::path& bridge) {
    Value out = Value::array();
    for (const auto& client : table) {
        Value entry = Value::object();
        entry["id"] = client.id;
        entry["name"] = client.name;
        entry["action"] = client.action;
        if (auto command = command_line(client.id, bridge)) entry["command"] = *command;
        if (client.format != Format::none) {
            auto file = location(client.id);
            std::optional<std::string> command = file ? registered(client, *file) : std::nullopt;
            // The paths are compared by same_path() and not as strings, so a different spelling
            // such as a doubled separator still counts as this bridge.
            bool same = command && settings::same_path(*command, bridge);
            // Null is kept for a YAML client whose file location is unknown. The other formats
            // report false in that case, just as they do for a file without the entry.
            entry["configured"] = !file && client.format == Format::yaml ? Value(nullptr) : Value(same);
            // Filled only when a command was read and it names another program, so "configured"
            // false with null here means that no usable command was found.
            entry["otherCommand"] = command && !same ? Value(*command) : Value(nullptr);
        }
        out.push_back(std::move(entry));
    }
    return out;
}

Result<void> open_link(std::string_view text) {
    // Schemes that name something on this machine or run code are never handed to another program.
    static constexpr std::string_view local_schemes[] = {"file",  "javascript", "data",       "about", "blob",
                                                         "tolvo", "tolvoapp",   "tolvoagent", "ipc"};
    // Nothing is checked at this level: the text and the list both go to open_uri(), and its
    // result is returned unchanged.
    return platform::open_uri(text, local_schemes);
}

}  // namespace agent::clients
