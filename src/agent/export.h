// export.h — the traffic log written to a file for a problem report, and that file shown in the file manager.
//
// The file goes to the user's Downloads folder (else the home folder) as "tolvo-agent-log-<time>[-redacted].json"
// or ".ndjson", the time being the moment of writing in `iso_time`'s form with every "." and ":" made "-". An
// unredacted export holds the arguments and results of calls, which can be personal data, so the file is created
// with mode 0600 and replaced in one step through common's atomic replace: a symbolic link planted at its name is
// replaced, never followed, and a crash leaves no half-written export. LastExport (setup.h) remembers the last
// file of this run for the reveal. Export: the blocking pool; reveal: the main thread.
#pragma once

#include "agent/bridge.h"
#include "agent/setup.h"
#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace agent {

std::string export_file_name(std::uint64_t ms, bool ndjson, bool redact);

// Writes `text` into `folder` under the name for `ms`; the full path, or "{path}: {system error}".
Result<std::filesystem::path> write_export(const std::filesystem::path& folder, std::string_view text, std::uint64_t ms,
                                           bool ndjson, bool redact);

// Only the exact text "ndjson" picks NDJSON; anything else is the JSON document.
Result<std::string> agent_ui_export(bridge::Bridge& bridge, LastExport& last, std::string_view format, bool redact);

Result<void> agent_ui_reveal_export(LastExport& last);

}  // namespace agent
