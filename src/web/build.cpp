// build.cpp — the launch-candidate filter, the launch choice and the newest-runnable rule.
//
// Both choices are linear scans: a stable sort by number, highest first, followed by taking the first is the same
// as taking the first build of the highest number, and "the last of equal numbers" is the same scan with >=.

#include "web/build.h"

#include <algorithm>

namespace ota {

std::string_view to_string(BuildSource source) { return source == BuildSource::Bundled ? "Bundled" : "Downloaded"; }

std::vector<Build> launch_candidates(const std::vector<Build>& builds, const std::vector<std::uint64_t>& failed) {
    std::vector<Build> kept;
    for (const auto& build : builds) {
        if (build.min_shell_version > shell_interface_level) continue;
        if (std::find(failed.begin(), failed.end(), build.number) != failed.end()) continue;
        kept.push_back(build);
    }
    return kept;
}

std::optional<Build> choose_build(const std::vector<Build>& candidates, std::uint64_t min_web_build) {
    const Build* first = nullptr;
    for (const auto& build : candidates) {
        if (!first || build.number > first->number) first = &build;
    }
    if (!first || first->number < min_web_build) return std::nullopt;
    return *first;
}

std::optional<Build> newest_runnable(const std::vector<Build>& builds) {
    const Build* newest = nullptr;
    for (const auto& build : builds) {
        if (build.min_shell_version > shell_interface_level) continue;
        if (!newest || build.number >= newest->number) newest = &build;
    }
    if (!newest) return std::nullopt;
    return *newest;
}

}  // namespace ota
