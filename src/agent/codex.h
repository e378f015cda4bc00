// codex.h — Codex's configuration file, config.toml, changed by splicing lines so the rest keeps every byte.
//
// toml++ reads the file, checks it and tells on which lines each header and each key-value pair stands. The lines
// that define mcp_servers.tolvo-desktop (its section and the sections of its sub-tables, or its dotted-key or
// inline-table lines) are taken out; the new section
//
//     [mcp_servers.tolvo-desktop]
//     command = "<the bridge path as a basic string>"
//     args = []
//
// takes the place of the old section's header, or is appended after one blank line when the entry had no header
// of its own or did not exist. No "[mcp_servers]" header is ever written, and new lines follow the file's line
// ending. The result is read again and must equal the old tree with only that one item replaced; otherwise
// nothing is written. Pure functions; any thread.
#pragma once

#include "common/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace agent::codex {

// mcp_servers → tolvo-desktop → command when that is a string; none for a text that does not parse.
std::optional<std::string> registered_command(std::string_view text);

// The new text of the file at `path` (named in failures): "{path}: {error}" when the text does not parse or the
// splice does not read back as it should, and the not-a-table text when mcp_servers is not a standard table.
Result<std::string> with_entry(std::string_view text, const std::string& bridge, const std::string& path);

}  // namespace agent::codex
