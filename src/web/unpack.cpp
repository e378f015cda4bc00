// unpack.cpp — the unpacker and installer of unpack.h, on libzip and the *at() family of system calls.
//
// Containment does not rest on string checks alone. Each entry's name is first judged as text (the failures
// "leaves the bundle" and "is not a plain path"), and what remains is a list of ordinary segments. Those are then
// walked from a descriptor of the destination with O_NOFOLLOW at every step, and a file is created with
// O_CREAT|O_EXCL|O_NOFOLLOW after its old name was unlinked. So whatever the order of entries, and even if
// something other than this code put a symbolic link or a hard link below the destination, no write can land
// outside it or in an inode that existed before.
//
// libzip hands names out as C strings and turns a NUL byte inside a stored name into a space, even for the raw
// name, so "index.html\0../x" would reach the checks as "index.html ../x" and be unpacked under a name the archive
// does not hold. The names are therefore also read as stored, with their lengths, from the archive's central
// directory (the same records, in the same order, as libzip's entries); a name holding a NUL is refused, and a
// name that differs from libzip's in any other way means the two readers disagree about the archive, which is
// refused as inconsistent.
#include "web/unpack.h"
#include "common/fd.h"
#include "common/flusher.h"
#include "common/quote.h"
#include "common/write_all.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace ota {
namespace fs = std::filesystem;
namespace {

constexpr const char* verified_manifest = ".tolvo-verified.json";
constexpr unsigned flush_threads = 8;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

using common::Fd;
using common::write_all;

std::string zip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// An entry's name as the central directory stores it, and the name of its Info-ZIP Unicode path field (0x7075),
// which libzip takes instead when the field's checksum matches the name.
struct StoredName {
    std::string name;
    std::optional<std::string> unicode;
};

// The little-endian number of `width` bytes at `at`.
std::uint64_t number_at(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// `length` bytes at `offset`; none when the file holds fewer.
std::optional<std::string> read_at(int fd, std::uint64_t offset, std::uint64_t length) {
    std::string bytes(length, '\0');
    for (std::size_t done = 0; done < length;) {
        const ssize_t n = ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

// The names of the central directory, in its order. The end record is the last one that ends the file exactly,
// with its comment; a zip64 locator right before it points to the zip64 end record, as libzip reads it. Any record
// out of place fails as an inconsistent archive.
Result<std::vector<StoredName>> stored_names(const fs::path& archive_file) {
    const auto inconsistent = [] { return common::fail(zip_error_text(ZIP_ER_INCONS)); };
    Fd file(::open(archive_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return common::fail(errno_text(errno));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return common::fail(errno_text(errno));
    const auto size = static_cast<std::uint64_t>(info.st_size);

    constexpr std::uint64_t end_length = 22;
    const std::uint64_t tail_at = size > end_length + 0xffff ? size - end_length - 0xffff : 0;
    const auto tail = read_at(file.get(), tail_at, size - tail_at);
    if (!tail || tail->size() < end_length) return inconsistent();
    std::optional<std::size_t> end;
    for (std::size_t at = tail->size() - end_length + 1; at-- > 0;) {
        if (tail->compare(at, 4, "PK\5\6") == 0 && at + end_length + number_at(*tail, at + 20, 2) == tail->size()) {
            end = at;
            break;
        }
    }
    if (!end) return inconsistent();
    std::uint64_t count = number_at(*tail, *end + 10, 2);
    std::uint64_t directory_size = number_at(*tail, *end + 12, 4);
    std::uint64_t directory_at = number_at(*tail, *end + 16, 4);
    if (*end >= 20 && tail->compare(*end - 20, 4, "PK\6\7") == 0) {
        const auto end64 = read_at(file.get(), number_at(*tail, *end - 20 + 8, 8), 56);
        if (!end64 || end64->compare(0, 4, "PK\6\6") != 0) return inconsistent();
        count = number_at(*end64, 32, 8);
        directory_size = number_at(*end64, 40, 8);
        directory_at = number_at(*end64, 48, 8);
    }
    constexpr std::uint64_t header_length = 46;
    if (directory_size > size || directory_at > size - directory_size || count > directory_size / header_length) {
        return inconsistent();
    }
    const auto directory = read_at(file.get(), directory_at, directory_size);
    if (!directory) return inconsistent();

    std::vector<StoredName> names;
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (directory->size() - at < header_length || directory->compare(at, 4, "PK\1\2") != 0) return inconsistent();
        const auto name_length = number_at(*directory, at + 28, 2);
        const auto extra_length = number_at(*directory, at + 30, 2);
        const auto comment_length = number_at(*directory, at + 32, 2);
        if (directory->size() - at - header_length < name_length + extra_length + comment_length) {
            return inconsistent();
        }
        StoredName stored{directory->substr(at + header_length, name_length), std::nullopt};
        const std::string_view extra =
            std::string_view(*directory).substr(at + header_length + name_length, extra_length);
        for (std::size_t field = 0; field + 4 <= extra.size();) {
            const auto id = number_at(extra, field, 2);
            const auto length = number_at(extra, field + 2, 2);
            if (extra.size() - field - 4 < length) return inconsistent();
            if (id == 0x7075 && length >= 5 && extra[field + 4] == 1) {
                stored.unicode = std::string(extra.substr(field + 4 + 5, length - 5));
            }
            field += 4 + length;
        }
        names.push_back(std::move(stored));
        at += header_length + name_length + extra_length + comment_length;
    }
    return names;
}

// Whether libzip's raw name for the entry is one the archive stores for it, and no stored name holds a NUL.
Result<void> check_stored(const char* raw, const StoredName& stored) {
    for (const auto* name : {&stored.name, stored.unicode ? &*stored.unicode : nullptr}) {
        if (name && name->find('\0') != std::string::npos) {
            return common::fail("web bundle entry " + common::literal_escape(*name) + " leaves the bundle");
        }
    }
    if (raw != stored.name && !(stored.unicode && raw == *stored.unicode)) {
        return common::fail(zip_error_text(ZIP_ER_INCONS));
    }
    return {};
}

// The manifest's entry as a path below a build folder: not empty, no leading '/', no '\' or NUL, and no empty,
// "." or ".." segment.
bool safe_relative(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
    for (std::size_t start = 0;;) {
        const auto slash = path.find('/', start);
        const auto segment =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// How an entry's name reads, and its ordinary segments when it is usable.
struct Name {
    enum Verdict { Usable, Leaves, NotPlain } verdict = Usable;
    std::vector<std::string> segments;
};

// Empty segments (repeated '/', a trailing '/') and "." segments after the first are dropped. A name that is
// absolute or whose ".." segments climb above the root leaves the bundle; of the rest, one that begins with ".",
// has any "..", holds a '\' (a separator elsewhere, never a plain name here) or is empty is not a plain path.
Name judge(const std::string& name) {
    Name out;
    if (!name.empty() && name.front() == '/') return {Name::Leaves, {}};
    bool plain = true;
    std::size_t depth = 0;
    std::size_t index = 0;
    for (std::size_t start = 0; start <= name.size(); ++index) {
        const auto slash = name.find('/', start);
        const auto end = slash == std::string::npos ? name.size() : slash;
        std::string segment = name.substr(start, end - start);
        start = end + 1;
        if (segment.empty()) continue;
        if (segment == ".") {
            if (index == 0) plain = false;
            continue;
        }
        if (segment == "..") {
            if (depth == 0) return {Name::Leaves, {}};
            --depth;
            plain = false;
            continue;
        }
        if (segment.find('\\') != std::string::npos) plain = false;
        ++depth;
        out.segments.push_back(std::move(segment));
    }
    if (!plain || out.segments.empty()) out.verdict = Name::NotPlain;
    return out;
}

// Opens (making it first when missing) the directory `segment` below `parent`, never through a symbolic link.
Result<Fd> open_directory(int parent, const std::string& segment) {
    if (::mkdirat(parent, segment.c_str(), 0755) != 0 && errno != EEXIST) return common::fail(errno_text(errno));
    Fd dir(::openat(parent, segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return common::fail(errno_text(errno));
    return dir;
}

// The directory that holds the last of `segments` (or all of them, with `include_last`), made as needed.
Result<Fd> walk(int root, const std::vector<std::string>& segments, bool include_last) {
    Fd here(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!here) return common::fail(errno_text(errno));
    const std::size_t count = include_last ? segments.size() : segments.size() - 1;
    for (std::size_t i = 0; i < count; ++i) {
        auto next = open_directory(here.get(), segments[i]);
        if (!next) return common::fail(next.error());
        here = std::move(next.value());
    }
    return here;
}

// A new regular file `name` in `dir`, replacing whatever file had that name.
Result<Fd> create_file(int dir, const std::string& name, int extra_flags = 0) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return common::fail(errno_text(errno));
    Fd file(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | extra_flags, 0644));
    if (!file) return common::fail(errno_text(errno));
    return file;
}

// Flushes a folder, so the names it holds survive a power cut, not only the contents of its files.
Result<void> sync_folder(const fs::path& folder) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fsync(dir.get()) != 0) return common::fail(errno_text(errno));
    return {};
}

// Flushes `dir` and every folder below it: the unpacker's own tree, each folder in it made by the unpacker and
// entered here without following links.
Result<void> sync_folders(int dir) {
    const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return common::fail(errno_text(errno));
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listed), &::closedir);
    if (!listing) {
        const int error = errno;
        ::close(listed);
        return common::fail(errno_text(error));
    }
    for (;;) {
        errno = 0;
        const dirent* item = ::readdir(listing.get());
        if (!item) {
            if (errno != 0) return common::fail(errno_text(errno));
            break;
        }
        const std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        bool folder = item->d_type == DT_DIR;
        if (item->d_type == DT_UNKNOWN) {  // file systems that do not say the type in a listing
            struct stat info {};
            folder = ::fstatat(dir, item->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
        }
        if (!folder) continue;
        Fd child(::openat(dir, item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child) return common::fail(errno_text(errno));
        TRY(sync_folders(child.get()));
    }
    if (::fsync(dir) != 0) return common::fail(errno_text(errno));
    return {};
}

struct ArchiveDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryClose {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};

Result<void> copy_entry(zip_t* archive, zip_uint64_t index, int out) {
    std::unique_ptr<zip_file_t, EntryClose> entry(zip_fopen_index(archive, index, 0));
    if (!entry) return common::fail(zip_strerror(archive));
    std::vector<char> buffer(1 << 16);
    for (;;) {
        // Reading to the end is what makes libzip compare the CRC-32; a mismatch fails this read.
        const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
        if (n < 0) return common::fail(zip_file_strerror(entry.get()));
        if (n == 0) break;
        if (!write_all(out, buffer.data(), static_cast<std::size_t>(n))) return common::fail(errno_text(errno));
    }
    if (const int error = zip_fclose(entry.release()); error != 0) return common::fail(zip_error_text(error));
    return {};
}

// The Unix file type an entry records (S_IFREG, S_IFLNK, ...), or 0 when it records none.
unsigned unix_type(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return 0;
    if (opsys != ZIP_OPSYS_UNIX) return 0;
    return (attributes >> 16) & S_IFMT;
}

Result<void> unpack_entry(zip_t* archive, zip_uint64_t index, const StoredName& stored, int root,
                          common::Flusher& flusher) {
    const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    if (!raw) return common::fail(zip_strerror(archive));
    TRY(check_stored(raw, stored));
    const char* guessed = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
    if (!guessed) return common::fail(zip_strerror(archive));
    const std::string name = guessed;
    const Name judged = judge(name);
    if (judged.verdict == Name::Leaves) return common::fail("web bundle entry " + name + " leaves the bundle");
    if (judged.verdict == Name::NotPlain) return common::fail("web bundle entry " + name + " is not a plain path");

    const unsigned type = unix_type(archive, index);
    if (type == S_IFLNK) return common::fail("web bundle entry " + name + " is a symlink");
    if (name.back() == '/' || type == S_IFDIR) {
        auto dir = walk(root, judged.segments, true);
        if (!dir) return common::fail(dir.error());
        return {};
    }
    if (type != 0 && type != S_IFREG) return common::fail("web bundle entry " + name + " is not a regular file");

    auto parent = walk(root, judged.segments, false);
    if (!parent) return common::fail(parent.error());
    auto file = create_file(parent->get(), judged.segments.back());
    if (!file) return common::fail(file.error());
    if (auto copied = copy_entry(archive, index, file->get()); !copied) return copied;
    flusher.add(std::move(file).value());
    return {};
}

Result<fs::path> install_into(const fs::path& archive_file, std::string_view manifest_bytes, const std::string& entry,
                              const fs::path& builds_dir, const fs::path& files, std::uint64_t build_number) {
    if (auto unpacked = unpack_zip(archive_file, files); !unpacked) return common::fail(unpacked.error());

    std::error_code ec;
    if (!safe_relative(entry) || !fs::is_regular_file(fs::symlink_status(files / entry, ec))) {
        return common::fail("web bundle is missing " + entry);
    }

    Fd root(::open(files.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return common::fail(errno_text(errno));
    auto copy = create_file(root.get(), verified_manifest);
    if (!copy) return common::fail(copy.error());
    if (!write_all(copy->get(), manifest_bytes.data(), manifest_bytes.size())) return common::fail(errno_text(errno));
    if (auto synced = common::sync_and_close(*copy)) return common::fail(synced.message());
    // Every file was flushed as it was written; with the folders flushed too, a power cut after the rename below
    // cannot leave a listed build with empty or missing files.
    TRY(sync_folders(root.get()));

    fs::create_directories(builds_dir, ec);
    if (ec) return common::fail(ec.message());
    const fs::path target = builds_dir / std::to_string(build_number);
    // An older copy of the same build goes first; if it cannot, the rename below says why.
    fs::remove_all(target, ec);
    fs::rename(files, target, ec);
    if (ec) return common::fail(ec.message());
    // The new name lasts once "builds" is flushed, and "builds" itself, made above when missing, once the web
    // folder that holds it (staging's parent) is.
    for (const fs::path& folder : {builds_dir, builds_dir.parent_path()}) TRY(sync_folder(folder));
    return target;
}

}  // namespace

Result<void> unpack_zip(const fs::path& archive_file, const fs::path& destination) {
    int error = 0;
    std::unique_ptr<zip_t, ArchiveDiscard> archive(zip_open(archive_file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!archive) return common::fail(zip_error_text(error));
    const auto stored = TRY(stored_names(archive_file));
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 0 || static_cast<std::uint64_t>(count) != stored.size()) {
        return common::fail(zip_error_text(ZIP_ER_INCONS));
    }

    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return common::fail(ec.message());
    Fd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return common::fail(errno_text(errno));

    common::Flusher flusher(flush_threads);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        if (auto done = unpack_entry(archive.get(), index, stored[index], root.get(), flusher); !done) return done;
    }
    return flusher.finish();
}

Result<fs::path> install_build(const fs::path& archive_file, std::string_view manifest_bytes, const std::string& entry,
                               const fs::path& builds_dir, std::uint64_t build_number) {
    const fs::path builds = builds_dir.has_filename() ? builds_dir : builds_dir.parent_path();
    const fs::path staging = builds.parent_path() / "staging";
    const fs::path files = staging / "files";

    std::error_code ec;
    // Files of an installation that stopped half-way must not mix with this one.
    fs::remove_all(files, ec);
    auto installed = install_into(archive_file, manifest_bytes, entry, builds, files, build_number);
    fs::remove_all(staging, ec);
    return installed;
}

}  // namespace ota
