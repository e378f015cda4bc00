// app_files.cpp — the operations of the application file area.
//
// Every path argument is checked against the area's rule first and then walked by descriptors from the area's
// folder; nothing here opens a path built as text. A file being written is held as a plain descriptor in the map,
// so "write" goes to the very file that "create" made even when its folder is renamed meanwhile. The map's lock is
// held for each whole "write", so the pieces of all files are written one at a time. Runs on the blocking pool.
#include "store/app_files.h"

#include "common/beneath.h"
#include "common/quote.h"
#include "common/text.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace app_files {
namespace {

using common::json::Value;
namespace beneath = common::beneath;
using common::Fd;
using common::last_error;

// Gives an errno constant chosen here the same form as an error reported by the system, so both
// end up as the same kind of message.
std::error_code code_of(int value) { return std::error_code(value, std::system_category()); }

// Only the system's text is passed on, so these failures do not name the path.
common::Failure system_failure(const std::error_code& code) { return common::fail(code.message()); }

common::Failure invalid_path(std::string_view path) {
    return common::fail("app files: invalid path " + common::literal_quote(path));
}

common::Failure leads_out(std::string_view path) {
    return common::fail("app files: path " + common::literal_quote(path) + " leads out of the file area");
}

// A walk stops either because the path would leave the area, which is told with the path, or
// because of a system error, which is told with the system's own text.
common::Failure stop_failure(const beneath::Stop& stop, std::string_view path) {
    return stop.outside ? leads_out(path) : system_failure(stop.code);
}

// Nothing there, which list and the removals answer as an empty success.
bool missing(const beneath::Stop& stop) { return !stop.outside && stop.code.value() == ENOENT; }

// The ranges are spelled out for ASCII, so the locale has no say. Spaces, backslashes, NUL and
// every byte of a non-ASCII character are refused.
bool allowed(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// The parts of a path that keeps the area's rule, "." parts left out; none when it breaks the rule.
std::optional<std::vector<std::string>> parts_of(std::string_view path) {
    if (path.empty()) return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    bool first = true;
    for (;;) {
        auto slash = path.find('/', start);
        auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // An empty part comes from a leading, trailing or doubled slash, so "/a", "a/" and "a//b"
        // all fail here. A "." is refused only in first place: "./a" fails, while "a/./b" gives a
        // and b. As the first part is thus always a real name, the result is never an empty list.
        if (part.empty() || part == ".." || (first && part == ".")) return std::nullopt;
        if (!std::all_of(part.begin(), part.end(), allowed)) return std::nullopt;
        if (part != ".") parts.emplace_back(part);
        first = false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

// Builds the map key from the parts instead of the given text, so "a/./b" and "a/b" mean the same
// open file.
std::string key_of(const std::vector<std::string>& parts) {
    std::string key;
    for (const auto& part : parts) {
        if (!key.empty()) key += '/';
        key += part;
    }
    return key;
}

// A key that is absent and one of the wrong type look alike to the caller, which reports both as
// missing.
std::optional<std::string> str_arg(const Value& header, const char* key) {
    if (!header.is_object()) return std::nullopt;
    auto found = header.find(key);
    if (found == header.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<std::uint64_t> u64_arg(const Value& header, const char* key) {
    if (!header.is_object()) return std::nullopt;
    auto found = header.find(key);
    if (found == header.end()) return std::nullopt;
    // A value that does not decode as an unsigned 64-bit number ends as none too, and so counts as
    // missing.
    auto value = common::json::decode<std::uint64_t>(*found);
    if (!value) return std::nullopt;
    return *value;
}

common::Failure missing(const char* key) { return common::fail(std::string("app files: missing ") + key); }

// An answer without arguments has a null header and an empty body. The operations use it both for
// plain success and for "no value".
std::pair<Value, std::string> answer(Value header = nullptr, std::string body = {}) {
    return {std::move(header), std::move(body)};
}

// Numbers from the caller are compared with this before they are cast to `off_t`, where a larger
// one would turn negative.
constexpr auto max_offset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// Lists one folder into `out`, depth first, in the order the system gives. Folders below are opened without
// following links, so a link swapped in for one of them fails the listing instead of leading anywhere.
Result<void> walk(int dir, const std::string& prefix, Value& out) {
    auto names = beneath::entries(dir);
    if (!names) {
        // The folder was removed after it had been found, so it counts as empty and the rest of
        // the listing goes on.
        if (names.error().value() == ENOENT) return {};
        return system_failure(names.error());
    }
    for (const auto& name : *names) {
        struct stat st {};
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return system_failure(last_error());
        // The lossy form is for the answer only, as JSON text must be UTF-8. System calls go on
        // using the name's real bytes.
        auto shown = prefix + "/" + common::utf8_lossy(name);
        if (S_ISDIR(st.st_mode)) {
            Fd sub(openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) {
                // Removed between the look at its type and this open; skipped like a folder that
                // was never there.
                if (errno == ENOENT) continue;
                return system_failure(last_error());
            }
            // The descriptor of each folder stays open while those below it are listed, so one is
            // held for each level of depth.
            auto inner = walk(sub.get(), shown, out);
            if (!inner) return inner;
        } else {
            // Whatever is not a folder gets an entry. A link appears under its own name with the
            // size of the link itself, as it was not followed. Folders get no entry of their own,
            // so an empty one leaves no trace in the list.
            Value entry = Value::object();
            entry["path"] = shown;
            entry["size"] = static_cast<std::uint64_t>(st.st_size);
            out.push_back(std::move(entry));
        }
    }
    return {};
}

}  // namespace

AppFiles::AppFiles(std::filesystem::path root) : root_(std::move(root)) {}

AppFiles::~AppFiles() = default;

Result<std::pair<Value, std::string>> AppFiles::call(const Value& header, std::string_view body) {
    // Nothing below throws by design; an allocation that fails for a huge range still must not leave the module.
    try {
        auto op = str_arg(header, "op");
        if (!op) return common::fail("app files: missing op");
        return dispatch(*op, header, body);
    } catch (const std::exception& e) {
        return common::fail(e.what());
    }
}

// Checks the operation's name first and then the arguments, all before any file is touched. A
// request with several mistakes is answered with the first one found in that order.
AppFiles::Reply AppFiles::dispatch(const std::string& op, const Value& header, std::string_view body) {
    static const char* const known[] = {"read",  "size",   "list",   "free",   "write",
                                        "abort", "create", "finish", "remove", "removeDir"};
    if (std::find(std::begin(known), std::end(known), op) == std::end(known)) {
        return common::fail("app files: unknown op " + op);
    }
    // The one operation without a path, so it has to leave before the path is asked for.
    if (op == "free") return free();

    const bool is_dir = op == "list" || op == "removeDir";
    const char* path_key = is_dir ? "dir" : "path";
    auto path = str_arg(header, path_key);
    if (!path) return missing(path_key);
    std::string given = *path;
    if (is_dir) {
        while (!given.empty() && given.back() == '/') given.pop_back();
    }
    // Trailing slashes were taken off for folders only, so "a//" passes as "a" for a listing,
    // while "a/" as a file path is refused. A folder given as "/" is empty by now and is refused
    // too.
    auto parts = parts_of(given);
    if (!parts) return invalid_path(given);

    if (op == "read") {
        auto offset = u64_arg(header, "offset");
        if (!offset) return missing("offset");
        auto length = u64_arg(header, "length");
        if (!length) return missing("length");
        return read(*parts, given, *offset, *length);
    }
    if (op == "size") return size(*parts);
    if (op == "list") return list(*parts, given);
    if (op == "write") {
        auto at = u64_arg(header, "at");
        if (!at) return missing("at");
        return write(*parts, *at, body);
    }
    if (op == "create") {
        auto size = u64_arg(header, "size");
        if (!size) return missing("size");
        return create(*parts, given, *size);
    }
    if (op == "finish") return finish(*parts);
    if (op == "removeDir") return remove_dir(*parts, given);
    return remove(*parts, given);  // "abort" and "remove" are the same operation
}

AppFiles::Reply AppFiles::read(const Parts& parts, const std::string& path, std::uint64_t offset,
                               std::uint64_t length) const {
    auto root = beneath::open_root(root_);
    if (!root) return system_failure(root.error());
    auto walked = beneath::walk(*root, parts);
    if (!walked) return stop_failure(walked.error(), path);
    auto& node = *walked;
    // Checked before the open so that a folder gives a clear error of its own.
    if (S_ISDIR(node.st.st_mode)) return system_failure(code_of(EISDIR));
    // Opening a named pipe for reading would otherwise wait until someone opens it for writing,
    // and hold up a thread of the pool.
    auto opened = beneath::open_node(node, O_RDONLY | O_NONBLOCK);
    if (!opened) return system_failure(opened.error());
    auto& file = *opened;

    // The size comes from the open descriptor, so it belongs to the file actually read.
    struct stat st {};
    if (fstat(file.get(), &st) != 0) return system_failure(last_error());
    auto size = static_cast<std::uint64_t>(st.st_size);
    // A range beyond the end is shortened, not refused: with a size of 100, offset 90 and length
    // 50 give 10 bytes, and offset 100 gives none. The offset is compared first, so the
    // subtraction cannot wrap, and offset plus length, which could overflow, is never formed.
    std::uint64_t count = offset >= size ? 0 : std::min(length, size - offset);
    std::string bytes(static_cast<std::size_t>(count), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        // One call may give fewer bytes than asked for, so the loop goes on from `done`. It runs
        // only when the offset lies below the file's size, so the sum fits `off_t`.
        ssize_t n = pread(file.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_failure(last_error());
        }
        if (n == 0) return common::fail("failed to fill whole buffer");  // the file shrank meanwhile
        done += static_cast<std::size_t>(n);
    }
    return answer(nullptr, std::move(bytes));
}

// Never fails: a missing file, a folder and an unreadable path all give a null header, and only a
// regular file gives a number.
AppFiles::Reply AppFiles::size(const Parts& parts) const {
    auto root = beneath::open_root(root_);
    if (!root) return answer();
    auto walked = beneath::walk(*root, parts);
    if (walked && S_ISREG(walked->st.st_mode)) return answer(static_cast<std::uint64_t>(walked->st.st_size));
    return answer();
}

AppFiles::Reply AppFiles::list(const Parts& parts, const std::string& prefix) const {
    Value out = Value::array();
    auto root = beneath::open_root(root_);
    if (!root) {
        // The area's folder need not exist before the first file is created, so its absence means
        // an empty list.
        if (root.error().value() == ENOENT) return answer(std::move(out));
        return system_failure(root.error());
    }
    auto walked = beneath::walk(*root, parts);
    if (!walked) {
        if (missing(walked.error())) return answer(std::move(out));
        return stop_failure(walked.error(), prefix);
    }
    auto& node = *walked;
    if (!S_ISDIR(node.st.st_mode)) return system_failure(code_of(ENOTDIR));
    // The prefix is the caller's own text without trailing slashes, so each listed path begins the
    // way the folder was asked for.
    auto listed = walk(node.fd.get(), prefix, out);
    if (!listed) return common::fail(listed.error());
    return answer(std::move(out));
}

AppFiles::Reply AppFiles::free() const {
    std::error_code ignored;
    // `statvfs` needs a folder that exists. A failure here may be ignored, because the query after
    // it then has no number to give and the answer is a null header.
    std::filesystem::create_directories(root_, ignored);
    auto bytes = free_bytes(root_);
    return bytes ? answer(*bytes) : answer();
}

AppFiles::Reply AppFiles::create(const Parts& parts, const std::string& path, std::uint64_t size) {
    std::error_code made;
    std::filesystem::create_directories(root_, made);
    if (made) return system_failure(made);
    auto root = beneath::open_root(root_);
    if (!root) return system_failure(root.error());
    beneath::WalkOptions options;
    options.make_folders = true;
    // Lets the walk end at a name that does not exist yet, while `make_folders` has it create the
    // folders on the way.
    options.missing_last = true;
    auto walked = beneath::walk(*root, parts, options);
    if (!walked) return stop_failure(walked.error(), path);
    auto& node = *walked;
    // For a new file the node has no descriptor, so that is tested before the type in `st` is
    // looked at.
    if (node.fd && S_ISDIR(node.st.st_mode)) return system_failure(code_of(EISDIR));

    // `O_TRUNC` empties a file that is already there, so creating a path again starts it from
    // nothing.
    auto opened = beneath::open_node(node, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (!opened) return system_failure(opened.error());
    auto& file = *opened;
    if (size > max_offset) return system_failure(code_of(EFBIG));
    // Gives the file its full length at once. Ranges not yet written read as zeros, so the pieces
    // may arrive in any order.
    if (ftruncate(file.get(), static_cast<off_t>(size)) != 0) return system_failure(last_error());

    // Taken only now, so the file work above does not hold up writes to other files. From the
    // insertion on, "write" finds the file; creating the same path again replaces the descriptor
    // held for it.
    std::lock_guard guard(open_lock_);
    auto key = key_of(parts);
    open_.insert_or_assign(key, std::move(file));
    return answer();
}

AppFiles::Reply AppFiles::write(const Parts& parts, std::uint64_t at, std::string_view bytes) {
    std::lock_guard guard(open_lock_);
    auto found = open_.find(key_of(parts));
    // Only a file between its "create" and its "finish" or removal can be written; being on disk
    // is not enough.
    if (found == open_.end()) return common::fail("app files: not open");
    // Has to come before the loop, where `max_offset - at` would wrap for a larger value.
    if (at > max_offset) return system_failure(code_of(EINVAL));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Written as a subtraction because `at` plus the length could overflow. The first pass
        // covers the whole body, so a piece that would end beyond the limit is refused before any
        // of its bytes are written: ten bytes at `max_offset - 5` fail.
        if (bytes.size() - done > max_offset - at) return system_failure(code_of(EFBIG));
        const int fd = found->second.get();
        ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_failure(last_error());
        }
        // The system may take only part of the bytes, and the next pass sends the rest from there.
        done += static_cast<std::size_t>(n);
    }
    return answer();
}

// Takes the descriptor out of the map under the lock and does the slow flush after it, so other
// files can be written meanwhile. From then on a write to this path is answered with "not open",
// even if the flush fails.
AppFiles::Reply AppFiles::finish(const Parts& parts) {
    Fd file;
    {
        std::lock_guard guard(open_lock_);
        auto found = open_.find(key_of(parts));
        // Finishing a file that is not open counts as success, so a repeated "finish" does no
        // harm.
        if (found == open_.end()) return answer();
        file = std::move(found->second);
        open_.erase(found);
    }
    if (fsync(file.get()) != 0) return system_failure(last_error());
    // Some file systems report a failed write only when the file is closed, so this result counts
    // as well.
    if (auto closed = file.close()) return system_failure(closed);
    return answer();
}

void AppFiles::drop_open(const std::string& key) {
    std::lock_guard guard(open_lock_);
    open_.erase(key);
}

AppFiles::Reply AppFiles::remove(const Parts& parts, const std::string& path) {
    // Comes first, so that no later "write" finds the file, whatever becomes of the removal. The
    // bytes are not flushed, as the file is about to go.
    drop_open(key_of(parts));
    auto root = beneath::open_root(root_);
    if (!root) {
        if (root.error().value() == ENOENT) return answer();
        return system_failure(root.error());
    }
    beneath::WalkOptions options;
    options.follow_last = false;  // a link is removed itself, never what it points to
    auto walked = beneath::walk(*root, parts, options);
    if (!walked) {
        if (missing(walked.error())) return answer();
        return stop_failure(walked.error(), path);
    }
    auto& node = *walked;
    // Unlinking needs a name within a parent folder; a node without one cannot be removed here and
    // is answered like a folder.
    if (node.name.empty()) return system_failure(code_of(EISDIR));
    // With no flags this removes files and links but not folders. If someone else removed the name
    // since the walk, the goal is reached and the answer is success.
    if (unlinkat(node.parent.get(), node.name.c_str(), 0) != 0 && errno != ENOENT) {
        return system_failure(last_error());
    }
    return answer();
}

AppFiles::Reply AppFiles::remove_dir(const Parts& parts, const std::string& dir) {
    {
        // Component-wise: "a" covers "a" and "a/b", not "ab".
        auto key = key_of(parts);
        std::lock_guard guard(open_lock_);
        for (auto it = open_.begin(); it != open_.end();) {
            const auto& path = it->first;
            // With the key "a", the path "a/b" has a slash at index 1 and is inside, while "ab"
            // has a b there and is not. The length is compared first, so the index is within the
            // text.
            bool inside = path == key || (path.size() > key.size() && path.compare(0, key.size(), key) == 0 &&
                                          path[key.size()] == '/');
            if (inside) {
                // `erase` returns the next entry, so the loop must not step forward as well.
                it = open_.erase(it);
            } else {
                ++it;
            }
        }
    }
    auto root = beneath::open_root(root_);
    if (!root) {
        if (root.error().value() == ENOENT) return answer();
        return system_failure(root.error());
    }
    beneath::WalkOptions options;
    options.follow_last = false;
    auto walked = beneath::walk(*root, parts, options);
    if (!walked) {
        if (missing(walked.error())) return answer();
        return stop_failure(walked.error(), dir);
    }
    auto& node = *walked;
    // The walk did not follow the last part, so a link to a folder shows up as a link. It is
    // removed by itself, and the folder it points to keeps its contents.
    if (S_ISLNK(node.st.st_mode)) {
        if (unlinkat(node.parent.get(), node.name.c_str(), 0) != 0 && errno != ENOENT) {
            return system_failure(last_error());
        }
        return answer();
    }
    if (!S_ISDIR(node.st.st_mode) || node.name.empty()) return system_failure(code_of(ENOTDIR));
    // The tree is named by its parent's descriptor and its own name, so the removal starts from
    // the folder just walked to and not from a path looked up again.
    if (auto failed = beneath::remove_tree(node.parent.get(), node.name)) return system_failure(failed);
    return answer();
}

std::optional<std::uint64_t> free_bytes(const std::filesystem::path& folder) {
    struct statvfs stats {};
    if (statvfs(folder.c_str(), &stats) != 0) return std::nullopt;
    // `f_bavail` counts the blocks open to ordinary users, without those reserved for root, in
    // units of `f_frsize`: 1,000 blocks of 4,096 bytes give 4,096,000. Both are widened first, so
    // the product is formed in 64 bits.
    return static_cast<std::uint64_t>(stats.f_bavail) * static_cast<std::uint64_t>(stats.f_frsize);
}

}  // namespace app_files
