// launch.h — starting tolvo-desktop when nobody listens on the agent socket.
//
// The program started is the tolvo-desktop beside this executable (the first of "tolvo-desktop", "tolvo",
// "Tolvo" that is a regular file in the folder of the resolved /proc/self/exe), so a bridge that was reached
// through a symbolic link still starts the desktop program it was installed with. It runs detached: its own
// session, standard streams on /dev/null, no descriptor of ours, default signal dispositions, an empty signal
// mask; it is never waited for. An agent client may have started the bridge without any display variable; then
// the child gets the user session's display variables from `systemctl --user show-environment`, which may take
// at most two seconds.
//
// Single-threaded; `launch_app` blocks while it runs.
#pragma once

#include "common/result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bridge {

// The folder of the running executable, links resolved.
Result<std::filesystem::path> executable_folder();

// The program to start in that folder.
Result<std::filesystem::path> find_sibling(const std::filesystem::path& folder);

// The environment for the child: `own` as it is while it names a display; otherwise `own` plus the display
// variables that `session` (the output of `systemctl --user show-environment`, "NAME=value" lines) sets and `own`
// lacks. Values that systemctl had to quote are left out rather than guessed at.
std::vector<std::string> child_environment(const std::vector<std::string>& own, std::string_view session);

// Logs "starting <path>" and starts the sibling; the failure texts are the program's own.
Result<void> launch_app();

}  // namespace bridge
