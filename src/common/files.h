// files.h — whole files: reading one into memory, and replacing one so that a crash leaves the old or the new file.
//
// `replace_file` is the one way the program writes a file that must survive a crash (the boot state, the exchange
// folder list, the interface language). The new bytes go to "<name>.tmp" beside the file, created new with
// O_EXCL|O_NOFOLLOW (a leftover of an earlier crash is unlinked first, never opened or followed), written whole and
// synced; then it is renamed over the file and the folder is synced, so the rename itself reaches the disk. The
// file keeps the permission bits it had, as far as `mode` allows; a new file gets `mode` less the umask. Two
// writers of one file must not run at once (they would share the temporary's name); callers hold their own lock.
// Any thread.
#pragma once

#include "common/result.h"
#include "common/write_all.h"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace common {

// The whole content of a file, or the system's error.
Result<std::string, std::error_code> read_file(const std::filesystem::path& file);
// The rest of an open file, read to its end.
Result<std::string, std::error_code> read_all(int fd);

// Where a replace stopped: the temporary could not be made or written, the rename failed (the old file is still
// there), or the folder could not be synced after the rename (the new file is in place but perhaps not on disk).
struct ReplaceFailure {
    enum Step { writing, renaming, syncing } step;
    std::error_code code;
};

inline std::string err(const ReplaceFailure& f) { return f.code.message(); }

// `temporary_name` names the temporary beside the file in place of "<name>.tmp", for files whose owners expect
// another name.
Result<void, ReplaceFailure> replace_file(const std::filesystem::path& file, std::string_view bytes, mode_t mode,
                                          std::string_view temporary_name = {});

// "<file>.tmp", the name `replace_file` writes to before the rename.
std::filesystem::path temporary_of(const std::filesystem::path& file);

}  // namespace common
