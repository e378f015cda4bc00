// writer.h — registering tolvo-mcp in the configuration file of Goose, Claude Desktop or Codex.
//
// Only the entry named "tolvo-desktop" changes; every other key, value and (for Codex) every other byte of the
// file stays. A file that does not parse, or whose table has the wrong kind, gets its error text and is left as
// it was, with nothing written beside it. Otherwise the previous file is first copied to "<file>.before-tolvo"
// (replacing an older copy), then the new text goes to a temporary file beside it ("<file>.tolvo-tmp", for Goose
// "config.yaml.tmp"), which is synced and renamed over the file, so a crash leaves the old file or the new one.
//
// Configuration files can hold keys (Goose's "envs", a server's "env"), so the copy and the temporary file never
// get wider permissions than the file they come from, and the new file keeps its mode. A configuration file that
// is a symbolic link, as dotfile managers make them, stays one: the new text is written beside the link's target
// and renamed there. Runs inline on the main thread (the settings window's Add button), so two additions never
// overlap; the client program may still change its file meanwhile, and such a change is lost.
#pragma once

#include "common/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace agent::clients {

// The changed file's path, or the failure text.
Result<std::filesystem::path> install(std::string_view id, const std::filesystem::path& bridge);

// `temporary_suffix` is appended to the name of the file actually replaced (the link's target for a link).
Result<void> backup_and_write(const std::filesystem::path& file, std::string_view bytes,
                              std::string_view temporary_suffix = ".tolvo-tmp");

}  // namespace agent::clients

namespace agent {

// The command's body: the changed file's path as text.
Result<std::string> agent_ui_add_to_client(std::string_view id);

}  // namespace agent
