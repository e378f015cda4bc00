// updater_install.cpp — unpacking an update archive with libarchive and exchanging it for the install folder.
//
// The new folder is made by mkdtemp beside the install (mode 0700 until it is complete), so nothing but this code
// writes below it while it is filled. Entry names are judged as text first; what passes is a list of plain
// segments, walked from the folder's descriptor with O_NOFOLLOW at every step, and every file is created with
// O_EXCL. Only folders and regular files are made, with no owner and the modes 0755 (folders, files with an
// execute bit) or 0644; links, devices, FIFOs and sockets refuse the archive. Every file and folder is flushed
// before the exchange, so a power cut after it never finds the new program with empty files.
//
// The exchange is renameat2(RENAME_EXCHANGE): one step in which the install folder's name moves to the new tree
// and the new folder's name to the old tree. Where the file system refuses it, two renames do the work, with the
// old tree renamed back when the second fails; only between those two renames is the install folder missing.
//
// Blocking, on the caller's thread and, for the signature check and the flushing, a few threads of its own that
// are joined before it returns.
#include "platform/updater.h"

#include "common/beneath.h"
#include "common/fd.h"
#include "common/flusher.h"
#include "common/quote.h"
#include "common/write_all.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <set>
#include <system_error>

namespace platform::updater {
namespace {

namespace fs = std::filesystem;
using common::Fd;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

// An entry's name as plain segments, or why it is refused. "./" in front and a trailing "/" are the tar forms of
// the same name; the archive's own root ("." or "./") names nothing.
struct Name {
    enum Verdict { Usable, Root, Leaves } verdict = Usable;
    std::vector<std::string> segments;
};

Name judge(std::string_view name) {
    while (name.starts_with("./")) name.remove_prefix(2);
    while (name.ends_with("/")) name.remove_suffix(1);
    if (name.empty() || name == ".") return {Name::Root, {}};
    if (name.starts_with("/")) return {Name::Leaves, {}};
    Name out;
    for (std::size_t start = 0;;) {
        auto at = name.find('/', start);
        auto segment = name.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
        if (segment.empty() || segment == "." || segment == ".." || segment.find('\0') != std::string_view::npos) {
            return {Name::Leaves, {}};
        }
        out.segments.emplace_back(segment);
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

std::string refusal(const std::string& name, std::string_view why) {
    return "update archive entry " + common::literal_quote(name) + " " + std::string(why);
}

// Opens the folder `segment` in `parent`, making it first when missing; never through a link.
Result<Fd> enter(int parent, const std::string& segment) {
    const bool made = ::mkdirat(parent, segment.c_str(), 0755) == 0;
    if (!made && errno != EEXIST) return common::fail(errno_text(errno));
    Fd dir(::openat(parent, segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return common::fail(errno_text(errno));
    if (made && ::fchmod(dir.get(), 0755) != 0) return common::fail(errno_text(errno));  // whatever the umask
    return dir;
}

// libarchive leaves the error text unset for some inputs, a bare gzip header among them.
std::string archive_failure(archive* a) {
    const char* text = archive_error_string(a);
    return std::string("update archive: ") + (text ? text : "unreadable data");
}

Result<void> write_entry(archive* a, int file) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t written = 0;
    for (;;) {
        int rc = archive_read_data_block(a, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) return common::fail(archive_failure(a));
        if (offset != written && ::lseek(file, offset, SEEK_SET) < 0) return common::fail(errno_text(errno));
        if (!common::write_all(file, static_cast<const char*>(block), size)) return common::fail(errno_text(errno));
        written = offset + static_cast<la_int64_t>(size);
    }
    // A sparse tail leaves the length short of the entry's size.
    if (::ftruncate(file, std::max<la_int64_t>(written, 0)) != 0) return common::fail(errno_text(errno));
    return {};
}

Result<void> unpack_into(std::string_view bytes, int root, common::Flusher& flusher,
                         std::vector<std::string>& folders) {
    std::unique_ptr<archive, ReadFree> a(archive_read_new());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return common::fail(archive_failure(a.get()));
    }
    std::set<std::string> seen;
    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) return common::fail(archive_failure(a.get()));
        const char* raw = archive_entry_pathname(entry);
        const std::string name = raw ? raw : "";
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFLNK || archive_entry_hardlink(entry)) return common::fail(refusal(name, "is a link"));
        if (type != AE_IFREG && type != AE_IFDIR) return common::fail(refusal(name, "is not a regular file or folder"));
        auto judged = judge(name);
        if (judged.verdict == Name::Leaves) return common::fail(refusal(name, "leaves the archive"));
        if (judged.verdict == Name::Root) continue;
        std::string joined;
        for (const auto& s : judged.segments) joined += (joined.empty() ? "" : "/") + s;

        const bool folder = type == AE_IFDIR;
        const std::size_t depth = judged.segments.size() - (folder ? 0 : 1);
        Fd here(::fcntl(root, F_DUPFD_CLOEXEC, 0));
        if (!here) return common::fail(errno_text(errno));
        std::string path;
        for (std::size_t i = 0; i < depth; ++i) {
            path += (path.empty() ? "" : "/") + judged.segments[i];
            auto next = enter(here.get(), judged.segments[i]);
            if (!next) return common::fail(next.error());
            here = std::move(*next);
            if (seen.insert("d:" + path).second) folders.push_back(path);
        }
        if (folder) continue;
        if (!seen.insert("f:" + joined).second) return common::fail(refusal(name, "appears twice"));
        const mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
        Fd file(::openat(here.get(), judged.segments.back().c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!file) {
            if (errno == EEXIST || errno == EISDIR) return common::fail(refusal(name, "appears twice"));
            return common::fail(errno_text(errno));
        }
        if (::fchmod(file.get(), mode) != 0) return common::fail(errno_text(errno));
        TRY(write_entry(a.get(), file.get()));
        flusher.add(std::move(file));
    }
    return {};
}

Result<void> sync_folder(int root, const std::string& path) {
    Fd dir(path.empty() ? ::fcntl(root, F_DUPFD_CLOEXEC, 0)
                        : ::openat(root, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir || ::fsync(dir.get()) != 0) return common::fail(errno_text(errno));
    return {};
}

bool regular_file(int root, const std::string& path) {
    struct stat st {};
    return ::fstatat(root, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Makes `folder`'s tree from the archive; the caller removes the folder when this fails.
Result<void> fill(std::string_view archive, int root, const Install* target) {
    std::vector<std::string> folders;
    common::Flusher flusher(4);
    auto unpacked = unpack_into(archive, root, flusher, folders);
    auto flushed = flusher.finish();
    TRY(std::move(unpacked));
    TRY(std::move(flushed));
    if (target) {
        for (const std::string& required : {std::string(install_marker), "bin/" + target->program}) {
            if (!regular_file(root, required)) return common::fail("the update archive has no " + required);
        }
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) TRY(sync_folder(root, *it));
    return sync_folder(root, "");
}

// Puts `fresh`'s tree in the install folder's place; where the old tree went.
Result<fs::path> exchange(const fs::path& install, const fs::path& fresh) {
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, install.c_str(), RENAME_EXCHANGE) == 0) return fresh;
    if (errno != EINVAL && errno != ENOSYS) return common::fail(errno_text(errno));
    const fs::path aside = fresh.string() + ".old";
    if (::rename(install.c_str(), aside.c_str()) != 0) return common::fail(errno_text(errno));
    if (::rename(fresh.c_str(), install.c_str()) != 0) {
        const int error = errno;
        ::rename(aside.c_str(), install.c_str());
        return common::fail(errno_text(error));
    }
    return aside;
}

void remove_folder(const fs::path& folder) {
    Fd parent(::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent) static_cast<void>(common::beneath::remove_tree(parent.get(), folder.filename().string()));
}

}  // namespace

const Install& running_install() {
    static const Install install = [] {
        std::error_code ec;
        auto exe = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return Install{};
        return Install{exe.parent_path().parent_path(), exe.filename().string()};
    }();
    return install;
}

bool installs_itself(const Install& install) {
    if (install.folder.empty() || install.program.empty()) return false;
    struct stat st {};
    if (::lstat((install.folder / install_marker).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::access(install.folder.parent_path().c_str(), W_OK | X_OK) == 0;
}

Result<void> unpack(std::string_view archive, const fs::path& destination) {
    Fd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return common::fail(errno_text(errno));
    return fill(archive, root.get(), nullptr);
}

Result<void> install(const PublicKey& key, const Release& release, std::string_view archive, const Install& target) {
    if (!installs_itself(target)) return common::fail("this installation does not update itself");
    // The bytes were verified once when they arrived; this second check runs beside the unpacking, and nothing of
    // what it unpacks is used unless both succeed.
    auto verified = std::async(std::launch::async, [&] { return verify(key, release, archive); });

    std::string pattern = target.folder.string() + ".update-XXXXXX";
    if (!::mkdtemp(pattern.data())) return common::fail(errno_text(errno));
    const fs::path fresh = pattern;
    auto filled = [&]() -> Result<void> {
        Fd root(::open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root) return common::fail(errno_text(errno));
        TRY(fill(archive, root.get(), &target));
        if (::fchmod(root.get(), 0755) != 0) return common::fail(errno_text(errno));
        return {};
    }();
    auto checked = verified.get();
    if (!checked || !filled) {
        remove_folder(fresh);
        return !checked ? checked : filled;
    }
    auto old = exchange(target.folder, fresh);
    if (!old) {
        remove_folder(fresh);
        return common::fail(old.error());
    }
    remove_folder(*old);
    if (Fd parent(::open(target.folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); parent) {
        ::fsync(parent.get());
    }
    return {};
}

}  // namespace platform::updater
