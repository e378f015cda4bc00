// files.cpp — reading whole files and the atomic replace (the rule is in files.h).
//
// The replace works on a descriptor of the folder, so the temporary, the rename and the folder sync all address
// the same folder even if its path is changed meanwhile. The temporary is removed again when a step fails.
#include "common/files.h"

#include "common/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace common {

Result<std::string, std::error_code> read_all(int fd) {
    std::string bytes;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        bytes.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return bytes;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
}

Result<std::string, std::error_code> read_file(const std::filesystem::path& file) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return last_error();
    return read_all(fd.get());
}

std::filesystem::path temporary_of(const std::filesystem::path& file) {
    auto temporary = file;
    temporary += ".tmp";
    return temporary;
}

Result<void, ReplaceFailure> replace_file(const std::filesystem::path& file, std::string_view bytes, mode_t mode,
                                          std::string_view temporary_name) {
    using enum ReplaceFailure::Step;
    auto folder = file.parent_path();
    const std::string name = file.filename().string();
    const std::string temporary =
        temporary_name.empty() ? temporary_of(file).filename().string() : std::string(temporary_name);

    Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return ReplaceFailure{writing, last_error()};
    // A leftover of an earlier failure is removed, not opened: it could be a link, or carry other permissions.
    if (::unlinkat(dir.get(), temporary.c_str(), 0) != 0 && errno != ENOENT) {
        return ReplaceFailure{writing, last_error()};
    }
    Fd out(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out) return ReplaceFailure{writing, last_error()};

    auto failed = [&](ReplaceFailure::Step step, std::error_code code) {
        ::unlinkat(dir.get(), temporary.c_str(), 0);
        return ReplaceFailure{step, code};
    };
    struct stat old {};
    if (::fstatat(dir.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
        if (::fchmod(out.get(), old.st_mode & mode & 07777) != 0) return failed(writing, last_error());
    }
    if (!write_all(out.get(), bytes.data(), bytes.size())) return failed(writing, last_error());
    if (::fsync(out.get()) != 0) return failed(writing, last_error());
    if (auto closed = out.close()) return failed(writing, closed);
    if (::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) return failed(renaming, last_error());
    if (::fsync(dir.get()) != 0) return ReplaceFailure{syncing, last_error()};
    return {};
}

}  // namespace common
