// build.h — one runnable web build, and the two rules that narrow a list of builds.
//
// A `Build` is made from a manifest (manifest.h) and the folder it was found in; it is never written to disk as a
// whole. The shell offers web interface level 1: a build whose minShellVersion is higher is never launched or
// installed. The fields after `source` carry defaults (the fallback description of the bundled build: entry
// "index.html", minShellVersion 1), so `Build{folder, version, number, source}` still describes a build.
//
// Everything here is a pure function of its arguments; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ota {

// The web interface level this shell offers to web builds.
inline constexpr std::uint64_t shell_interface_level = 1;

enum class BuildSource { Bundled, Downloaded };

// "Bundled" or "Downloaded", as log lines write them (the page's `web_updates_info` writes them in lower case).
std::string_view to_string(BuildSource source);

struct Build {
    std::filesystem::path folder;  // holds the build's files
    std::string version;           // the manifest's version text; "bundled" for the fallback bundled build
    std::uint64_t number = 0;      // the manifest's buildNumber
    BuildSource source = BuildSource::Bundled;
    std::string entry = "index.html";     // the entry page, relative to `folder`
    std::uint64_t min_shell_version = 1;  // the manifest's minShellVersion

    bool operator==(const Build&) const = default;
};

// The launch-candidate filter: the builds, in their order, whose number is not in `failed` and whose
// minShellVersion is at most the shell's level.
std::vector<Build> launch_candidates(const std::vector<Build>& builds, const std::vector<std::uint64_t>& failed);

// The launch choice among candidates: sorted by number, highest first, equal numbers keeping their order (so the
// first of the highest number wins); that build when its number is at least `min_web_build`, else none. Only the
// first candidate is compared with `min_web_build`.
std::optional<Build> choose_build(const std::vector<Build>& candidates, std::uint64_t min_web_build);

// The newest runnable build: among the builds whose minShellVersion is at most the shell's level, the one with the
// highest number, the last in the list among equal numbers; none when no build is left.
std::optional<Build> newest_runnable(const std::vector<Build>& builds);

}  // namespace ota
