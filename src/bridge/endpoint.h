// endpoint.h — where the agent socket of Tolvo is, whether it may be trusted, and one attempt to reach it.
//
// Both programs build the support folder from HOME alone, "$HOME/.local/share/<bundle id>": agent clients start
// tolvo-mcp with a cut-down environment, so no XDG variable can be relied on. HOME is used as it is (any bytes, no
// test that it is absolute). The socket "agent.sock" in it is reached only while the folder belongs to the user
// who runs the bridge and grants nothing to group or others, checked on every attempt: anyone who could write
// there could put their own listener in Tolvo's place and read what the agent sends.
//
// Failures are the program's own texts; `log_line` is the bridge's only logger. Single-threaded.
#pragma once

#include "common/fd.h"
#include "common/result.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bridge {

// "<strerror text> (os error N)".
std::string os_error(int error);
// A path for a message: its bytes, with each ill-formed UTF-8 sequence shown as U+FFFD.
std::string shown(const std::filesystem::path& path);
// Writes "[tolvo-mcp] <message>\n" to standard error with one write, so lines never interleave.
void log_line(std::string_view message);

// The support folder for a HOME value; nothing without one.
std::optional<std::filesystem::path> support_folder(const char* home);
std::filesystem::path socket_path(const std::filesystem::path& folder);

// The folder's owner and mode, as `stat` gave them, against the user running the bridge.
Result<void> check_private(const std::filesystem::path& folder, uid_t owner, mode_t mode, uid_t user);

// The socket address of a path; a path that does not fit sun_path (108 bytes with its terminating NUL) is refused
// rather than cut short.
Result<sockaddr_un> socket_address(const std::filesystem::path& path);

// One connection attempt with the HOME value given: the folder's privacy, then a Unix stream connection. The
// descriptor is non-blocking, close-on-exec and never one of the standard streams.
Result<common::Fd> connect_to_app(const char* home);

}  // namespace bridge
