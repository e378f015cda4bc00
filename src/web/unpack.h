// unpack.h — turning a downloaded, digest-checked web bundle archive into a build folder.
//
// Layout, in the web folder (the parent of the builds folder):
//   staging/files/       the archive's files while they are unpacked and checked
//   builds/<number>/     a finished build: its files and ".tolvo-verified.json", the manifest bytes as verified
// A build enters "builds" only through one rename of "staging/files", complete and with its verified manifest; on
// every failure nothing of it is left in "staging" or "builds". Every file and folder of it is flushed to disk
// before that rename, and the folders holding its new name after it, so that a power cut can never leave a listed
// build with empty or missing files.
//
// The unpacker writes nothing but directories and regular files, and only below its destination: entry names are
// checked before use, every path is walked one segment at a time from the destination without following symbolic
// links, and every file is created fresh. The zip reader checks each entry's CRC-32 as it decompresses.
//
// Blocking file work on the caller's thread, and on a few threads of the unpacker's own that flush finished files
// while it goes on (joined before it returns); the installer runs under the Ota lock, which keeps two
// installations from sharing "staging".
#pragma once

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ota {

// Unpacks every entry of the zip archive, in archive order, into `destination` (created when missing), each file
// flushed to disk before this returns (its folders are left to the installer). A name with repeated '/' or inner
// "." segments is unpacked at its normal form ("a//b", "a/./b" both as a/b); a later entry replaces a file an
// earlier one made. Failures:
//   "web bundle entry <name> leaves the bundle"      absolute, climbing above the root through "..", or holding a
//                                                    NUL byte (written \0 in the text)
//   "web bundle entry <name> is not a plain path"    a leading "." segment, any "..", a '\', or no name at all
//   "web bundle entry <name> is a symlink"
//   "web bundle entry <name> is not a regular file"  a device, FIFO or socket
// and the zip reader's or the file system's own text (a bad CRC-32, an encrypted entry, a central directory that
// does not read as libzip reads it, a full disk, ...).
Result<void> unpack_zip(const std::filesystem::path& archive_file, const std::filesystem::path& destination);

// Installs build `build_number` from its archive: unpacks it into "staging/files" beside `builds_dir`, requires the
// manifest's `entry` to be a file there ("web bundle is missing <entry>"), writes `manifest_bytes` as
// ".tolvo-verified.json", replaces any folder of the same number in `builds_dir` and renames the files into
// `builds_dir`/<build_number>, which it returns. Whatever the outcome, "staging" is gone when this returns, an
// archive that lies in it included.
Result<std::filesystem::path> install_build(const std::filesystem::path& archive_file, std::string_view manifest_bytes,
                                            const std::string& entry, const std::filesystem::path& builds_dir,
                                            std::uint64_t build_number);

}  // namespace ota
