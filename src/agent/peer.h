// peer.h — who is on the other end of an agent socket connection.
//
// Agent clients never connect themselves: they start `tolvo-mcp`, which connects. `identify` accepts only the
// `tolvo-mcp` beside the running executable (both paths canonical and compared) and describes the program that
// started it, the agent client: its executable, a display name, a signer, whether it is a script interpreter and,
// for an interpreter, which program started that.
//
// Processes can end and their ids be reused between reads of /proc. Each process is held by a pidfd before its
// /proc entries are read, and after the reads the pidfd must still reach a live process, else that step fails as
// if the read had failed. The client's pidfd is taken after reading the peer's parent id and is trusted only when
// the peer still has that parent afterwards.
//
// The signer is a stand-in built from the Debian package database: {the package's Maintainer without the address,
// the package name} when the executable belongs to an installed, undiverted package and the running file matches
// the md5sum recorded for it; else none. It says only that an installed package put that file there. At most 2 s,
// cached per file.
//
// Blocking (reads /proc, runs dpkg-query): call it on the blocking pool. Calls share only the signer cache.
#pragma once

#include "common/json.h"
#include "common/result.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace agent::peer {

struct Signer {
    std::string name, id;
};

struct ClientIdentity {
    std::uint32_t pid = 0;
    std::filesystem::path path;
    std::string name;
    std::optional<Signer> signer;
    bool interpreter = false;
    std::optional<std::string> launched_by;

    // {"pid","path","name","signer","interpreter","launchedBy"} in that order.
    common::json::Value json() const;
};

Result<ClientIdentity> identify(std::uint32_t pid);

std::optional<std::filesystem::path> exe_of(pid_t pid);
std::optional<pid_t> parent_of(pid_t pid);
std::string display_name(const std::filesystem::path& path);
bool is_interpreter(std::string_view file_name);
// The signer stand-in for the running process `pid` whose executable is `path`. The package look-up may take
// `budget` (2 s by default, as for every connection); one that ran out of it says none and is not kept, so a busy
// moment does not leave a signed program unsigned for the rest of the run.
std::optional<Signer> package_signer(pid_t pid, const std::filesystem::path& path,
                                     std::chrono::milliseconds budget = std::chrono::seconds(2));

// The bridge program beside the running executable.
Result<std::filesystem::path> shim_path();

}  // namespace agent::peer

namespace agent {
using peer::shim_path;
}
