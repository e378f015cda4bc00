// writer.cpp — the three configuration writers and the copy-then-replace they share (the rules are in writer.h).
#include "agent/writer.h"

#include "agent/clients.h"
#include "agent/codex.h"
#include "agent/goose.h"
#include "agent/peer.h"
#include "common/files.h"
#include "common/log.h"

#include <sys/stat.h>

#include <cerrno>

namespace agent::clients {
namespace {

namespace fs = std::filesystem;
using common::json::Value;

std::shared_ptr<spdlog::logger> log() { return logging::target("agent::clients"); }

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

// The file a write to `file` must replace: the end of its chain of links, or `file` itself. The end may not exist.
Result<fs::path> final_target(const fs::path& file) {
    fs::path current = file;
    // Counts links already followed. A chain of 40 links still resolves, since the pass with
    // `hops` at 40 examines the real file; with 41 links that pass finds one more link, the loop
    // ends and ELOOP is reported. Links that point at each other end the same way instead of
    // spinning forever.
    for (int hops = 0; hops <= 40; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            // A missing end is a valid answer: it covers a first install and a link whose target
            // was never created. Other errors, such as a folder that may not be searched, stop the
            // write.
            if (errno == ENOENT) return current;
            return common::fail(system_text(errno));
        }
        if (!S_ISLNK(st.st_mode)) return current;
        std::error_code ec;
        fs::path target = fs::read_symlink(current, ec);
        if (ec) return common::fail(ec.message());
        // A relative link is resolved against the folder holding the link, not the working
        // directory. For a link `/h/a/c.json` to `../d.json` the next path examined is
        // `/h/a/../d.json`.
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    return common::fail(system_text(ELOOP));
}

// The file's bytes; none when there is no file.
Result<std::optional<std::string>> read_existing(const fs::path& file) {
    auto text = common::read_file(file);
    if (text) return std::optional<std::string>(std::move(*text));
    if (text.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return common::fail(text.error().message());
}

Result<fs::path> install_claude_desktop(const std::string& bridge) {
    auto file = claude_desktop_config();
    if (!file) return common::fail("no config folder");
    auto text = TRY(read_existing(*file));
    Value root = Value::object();
    // A missing, empty or blank file keeps the empty object made above, as the parser would reject
    // text without a value.
    if (text && text->find_first_not_of(" \t\n\f\r") != std::string::npos) {
        auto parsed = common::json::parse(*text);
        if (!parsed) return common::fail(file->string() + ": " + parsed.error());
        root = std::move(*parsed);
    }
    if (!root.is_object()) return common::fail(file->string() + " is not a JSON object");
    auto servers = root.find("mcpServers");
    if (servers == root.end()) {
        root["mcpServers"] = Value::object();
        // Looked up again because the insertion can invalidate iterators, the earlier `end()`
        // included.
        servers = root.find("mcpServers");
    } else if (!servers->is_object()) {
        return common::fail("\"mcpServers\" in " + file->string() + " is not an object");
    }
    // The entry is built fresh and assigned whole, so an old `env` or other extra key under this
    // server name disappears, while neighbouring servers are untouched.
    Value entry = Value::object();
    entry["command"] = bridge;
    entry["args"] = Value::array();
    (*servers)[server_name] = std::move(entry);
    // With the `replace` handler, a string that is not valid UTF-8 gets replacement characters;
    // the default handler would throw here.
    TRY(backup_and_write(*file, root.dump(2, ' ', false, Value::error_handler_t::replace) + "\n"));
    log()->info("added the {} MCP server to {}", server_name, file->string());
    return *file;
}

Result<fs::path> install_codex(const std::string& bridge) {
    auto file = codex_config();
    if (!file) return common::fail("no home folder");
    auto text = TRY(read_existing(*file));
    // A missing file and an empty one are treated alike, as empty text. The path is handed over
    // besides the text.
    auto changed = TRY(codex::with_entry(text.value_or(""), bridge, file->string()));
    TRY(backup_and_write(*file, changed));
    log()->info("added the {} MCP server to {}", server_name, file->string());
    return *file;
}

Result<fs::path> install_goose(const std::string& bridge) {
    auto file = goose::config_path();
    if (!file) return common::fail("no home folder");
    auto document = TRY(goose::read(*file));
    auto text = TRY(goose::with_entry(document, bridge));
    TRY(backup_and_write(*file, text, ".tmp"));
    log()->info("added the {} extension to {}", server_name, file->string());
    return *file;
}

}  // namespace

// Order matters: the target is resolved first, then the old bytes are copied, and the replacement
// comes last. A failed copy therefore returns with the configuration still unchanged.
Result<void> backup_and_write(const fs::path& file, std::string_view bytes, std::string_view temporary_suffix) {
    auto target = TRY(final_target(file));
    mode_t mode = 0666;
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        std::error_code made;
        if (target.has_parent_path()) fs::create_directories(target.parent_path(), made);
        if (made) return common::fail(made.message());
    } else {
        // Keeps the permission bits and drops the file type, so 0100600 becomes 0600. The copy and
        // the new file are both given this mode.
        mode = st.st_mode & 07777;
        auto old = common::read_file(target);
        if (!old) return common::fail(old.error().message());
        // The copy is named after the path the caller gave, so for a linked configuration it lies
        // beside the link, while the temporary file is named after the target.
        auto backup = file;
        backup += ".before-tolvo";
        auto copied = common::replace_file(backup, *old, mode);
        if (!copied) return common::fail(common::err(copied.error()));
    }
    std::string temporary = target.filename().string() + std::string(temporary_suffix);
    auto replaced = common::replace_file(target, bytes, mode, temporary);
    if (!replaced) return common::fail(common::err(replaced.error()));
    return {};
}

Result<fs::path> install(std::string_view id, const fs::path& bridge) {
    // Checked before the bridge path, so an unknown id gets this message whatever the path is. It
    // also lets the last line of this function assume goose.
    if (id != "claude-desktop" && id != "goose" && id != "codex") {
        return common::fail(std::string(id) + " is not set up through a config file");
    }
    auto text = TRY(bridge_text(bridge));
    if (id == "claude-desktop") return install_claude_desktop(text);
    if (id == "codex") return install_codex(text);
    return install_goose(text);
}

}  // namespace agent::clients

namespace agent {

Result<std::string> agent_ui_add_to_client(std::string_view id) {
    auto bridge = shim_path();
    if (!bridge) return common::fail("tolvo-mcp not found");
    struct stat st {};
    if (::stat(bridge->c_str(), &st) != 0) return common::fail(bridge->string() + " does not exist");
    return TRY(clients::install(id, *bridge)).string();
}

}  // namespace agent
