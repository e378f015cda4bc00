// boot_state.h — the boot-state file "tolvo-state.json".
//
// One small JSON object remembers, across launches, which build the user's data needs, which build last started,
// which launch is still unconfirmed, which builds failed and when the last web update check was. Reading never
// fails: a file that is missing, unreadable or wrong in any part reads as the empty state. Writing goes to
// "tolvo-state.json.tmp" and is renamed over the file, so a crash leaves the old or the new file, never half of one.
//
// The file as written, keys always in this order, two spaces of indent, no line feed after the last brace:
//
//   {
//     "minWebBuild": 9,
//     "lastGoodBuild": 9,
//     "pendingBoot": {
//       "buildNumber": 12,
//       "attempts": 1
//     },
//     "failedBuilds": [
//       11
//     ],
//     "lastCheckAt": 1700000000000.0
//   }
//
// "pendingBoot" is null when no launch is pending, an empty "failedBuilds" is [], and "lastCheckAt" always carries
// a fraction. The functions touch only the named file and its temporary sibling; callers hold the Ota lock, so one
// process never interleaves a read and a write.
#pragma once

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace ota {

inline constexpr const char* state_file_name = "tolvo-state.json";

// The build launched last whose start is not yet confirmed.
struct PendingBoot {
    std::uint64_t build_number = 0;
    std::uint32_t attempts = 0;  // launches in a row without a confirmed start: 1 on the first

    bool operator==(const PendingBoot&) const = default;
};

struct BootState {
    std::uint64_t min_web_build = 0;    // the lowest build number the user's data needs
    std::uint64_t last_good_build = 0;  // the build that last confirmed its start; 0: none yet
    std::optional<PendingBoot> pending_boot;
    std::vector<std::uint64_t> failed_builds;  // builds that failed to confirm their start
    double last_check_at = 0;                  // ms since the Unix epoch of the last accepted manifest; 0: never

    bool operator==(const BootState&) const = default;
};

// The state in `file`; the empty state when the file is missing, unreadable or not a valid BootState (one value of
// the wrong type resets every key). Besides the object, the array of the values in key order is read, values
// missing at its end taking their defaults (a pendingBoot array needs both of its values).
BootState read_state(const std::filesystem::path& file);

// Creates the parent folder when missing, writes the layout above to the file's name with the extension "json"
// replaced by "json.tmp" and renames that over `file`. Fails with a text naming the step and the system's reason;
// the previous file then stays, and the temporary file may remain.
Result<void> write_state(const std::filesystem::path& file, const BootState& state);

// The system clock as milliseconds since the Unix epoch: whole seconds times 1,000 plus the whole milliseconds of the
// rest; 0 when the clock is before the epoch.
double now_ms();

}  // namespace ota
