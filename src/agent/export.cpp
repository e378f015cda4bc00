// export.cpp — writing the traffic export and revealing it (the rules are in export.h).
#include "agent/export.h"

#include "common/files.h"
#include "platform/opener.h"
#include "platform/paths.h"

#include <algorithm>

namespace agent {

namespace fs = std::filesystem;

// The fraction's dot goes as well as the colons, so the only dot left in the name is the one
// before the extension.
std::string export_file_name(std::uint64_t ms, bool ndjson, bool redact) {
    std::string stamp = traffic::iso_time(ms);
    std::replace_if(
        stamp.begin(), stamp.end(), [](char c) { return c == '.' || c == ':'; }, '-');
    return "tolvo-agent-log-" + stamp + (redact ? "-redacted" : "") + (ndjson ? ".ndjson" : ".json");
}

Result<fs::path> write_export(const fs::path& folder, std::string_view text, std::uint64_t ms, bool ndjson,
                              bool redact) {
    // Two exports with the same flags in the same millisecond get the same name, and the later one
    // replaces the earlier.
    fs::path file = folder / export_file_name(ms, ndjson, redact);
    auto written = common::replace_file(file, text, 0600);
    if (!written) return common::fail(file.string() + ": " + common::err(written.error()));
    return file;
}

Result<std::string> agent_ui_export(bridge::Bridge& bridge, LastExport& last, std::string_view format, bool redact) {
    bool ndjson = format == "ndjson";
    std::string text = bridge.export_log(ndjson, redact);
    auto folder = TRY(platform::downloads_folder());
    // A failed write returns here, so `last` keeps the path of the export before it.
    auto file = TRY(write_export(folder, text, traffic::now_ms(), ndjson, redact));
    std::lock_guard guard(last.lock);
    last.path = file;
    return file.string();
}

Result<void> agent_ui_reveal_export(LastExport& last) {
    std::optional<fs::path> file;
    {
        // The path is copied under the lock and the lock released before the file manager is
        // asked, so a slow opener cannot hold up an export that finishes meanwhile.
        std::lock_guard guard(last.lock);
        file = last.path;
    }
    if (!file) return common::fail("nothing exported yet");
    return platform::reveal_file(*file);
}

}  // namespace agent
