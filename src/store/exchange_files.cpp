// exchange_files.cpp — listing, reading, writing and removing files in an identity's exchange folder.
//
// Each operation opens the canonical folder once and reaches everything from that descriptor. Listing and writing
// never follow a link: a linked "tolvo-out" or <id> folder is refused for writing and skipped by the listing.
// Reading follows a link only while its target stays inside the folder, the way the file manager shows it. The size
// limit of a read is checked on the opened file and enforced again while reading, so a file that grows meanwhile
// is refused rather than read past the limit. Runs on the blocking pool; holds no lock.
#include "store/exchange.h"

#include "common/beneath.h"
#include "common/text.h"
#include "common/write_all.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace exchange {
namespace {

using common::json::Value;
namespace beneath = common::beneath;
using common::Fd;
using common::last_error;

constexpr std::string_view out_folder = "tolvo-out";

common::Failure system_failure(const std::error_code& code) { return common::fail(code.message()); }

common::Failure leads_out() { return common::fail("The path leads out of the exchange folder."); }

common::Failure too_large(std::string_view path) {
    return common::fail("\"" + std::string(path) + "\" is larger than 50 MB.");
}

common::Failure not_plain(std::string_view name) {
    return common::fail("\"" + std::string(name) + "\" is not a plain folder.");
}

std::uint64_t modified_ms(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

Value entry(std::string path, const struct stat& st, bool by_tolvo) {
    Value out = Value::object();
    out["path"] = std::move(path);
    out["size"] = static_cast<std::uint64_t>(st.st_size);
    out["modifiedMs"] = modified_ms(st);
    out["byTolvo"] = by_tolvo;
    return out;
}

using Names = std::vector<std::string>;

Result<Names> names_in(int dir) {
    auto names = beneath::entries(dir);
    if (!names) return system_failure(names.error());
    return std::move(names).value();
}

Result<struct stat> examine(int dir, const std::string& name) {
    struct stat st {};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return system_failure(last_error());
    return st;
}

Result<Fd> open_folder(int dir, const std::string& name) {
    Fd fd(openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return system_failure(last_error());
    return fd;
}

// The files of tolvo-out/<id>/ for every plain folder <id>, in the directory's order.
Result<void> list_out(int out, std::vector<Value>& found) {
    auto ids = names_in(out);
    if (!ids) return common::fail(ids.error());
    for (const auto& id : *ids) {
        auto st = examine(out, id);
        if (!st) return common::fail(st.error());
        if (!S_ISDIR(st->st_mode)) continue;
        auto folder = open_folder(out, id);
        if (!folder) return common::fail(folder.error());
        auto names = names_in(folder->get());
        if (!names) return common::fail(names.error());
        for (const auto& name : *names) {
            auto file = examine(folder->get(), name);
            if (!file) return common::fail(file.error());
            if (!S_ISREG(file->st_mode)) continue;
            auto shown = std::string(out_folder) + "/" + common::utf8_lossy(id) + "/" + common::utf8_lossy(name);
            found.push_back(entry(std::move(shown), *file, true));
        }
    }
    return {};
}

// "tolvo-out" or <id> as a plain folder below `dir`, made when it cannot be examined (it is missing).
Result<Fd> plain_folder(int dir, const std::string& name) {
    struct stat st {};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return system_failure(last_error());
    } else if (!S_ISDIR(st.st_mode)) {
        return not_plain(name);
    }
    // O_NOFOLLOW again at the open: a link put there after the check is refused, not followed.
    Fd fd(openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOTDIR || errno == ELOOP) return not_plain(name);
        return system_failure(last_error());
    }
    return fd;
}

Result<beneath::Root> open_folder_root(const std::filesystem::path& folder) {
    auto root = beneath::open_root(folder);
    if (!root) return system_failure(root.error());
    return std::move(root).value();
}

}  // namespace

Result<FileHeader> file_header(const Value& header) {
    auto object = common::json::Object::of_record(header, "struct FileHeader", {"identityId", "path"});
    if (!object) return common::fail(object.error());
    auto identity_id = object->required<std::string>("identityId");
    if (!identity_id) return common::fail(identity_id.error());
    auto path = object->required<std::string>("path");
    if (!path) return common::fail(path.error());
    auto checked = check_identity(*identity_id);
    if (!checked) return common::fail(checked.error());
    return FileHeader{std::move(*identity_id), std::move(*path)};
}

Result<std::vector<std::string>> segments(std::string_view path) {
    if (!path.empty() && (path.front() == '/' || path.front() == '\\')) {
        return common::fail("Use a path relative to the exchange folder.");
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    if (parts.empty()) return common::fail("The path is empty.");
    if (parts.size() > 4) return common::fail("The path is nested too deeply.");
    for (const auto& part : parts) {
        if (part == "." || part == ".." || part.find(':') != std::string::npos || detail::has_control(part)) {
            return common::fail("Invalid path segment \"" + part + "\".");
        }
    }
    return parts;
}

Result<Value> list(const std::filesystem::path& folder) {
    auto root = open_folder_root(folder);
    if (!root) return common::fail(root.error());
    auto names = names_in(root->fd.get());
    if (!names) return common::fail(names.error());
    std::vector<Value> found;
    for (const auto& name : *names) {
        auto st = examine(root->fd.get(), name);
        if (!st) return common::fail(st.error());
        if (S_ISREG(st->st_mode)) {
            found.push_back(entry(common::utf8_lossy(name), *st, false));
        } else if (S_ISDIR(st->st_mode) && name == out_folder) {
            auto out = open_folder(root->fd.get(), name);
            if (!out) return common::fail(out.error());
            auto listed = list_out(out->get(), found);
            if (!listed) return common::fail(listed.error());
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const Value& a, const Value& b) {
        return a["modifiedMs"].get<std::uint64_t>() > b["modifiedMs"].get<std::uint64_t>();
    });
    Value out = Value::array();
    for (auto& one : found) out.push_back(std::move(one));
    return out;
}

namespace detail {

Result<std::optional<std::string>> read_capped(int fd, std::uint64_t limit) {
    struct stat st {};
    std::string bytes;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        auto expected = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit);
        bytes.reserve(static_cast<std::size_t>(expected + 1));
    }
    // One byte past the limit is enough to know the file is too large; nothing beyond it is read.
    const std::uint64_t most = limit + 1;
    char chunk[65536];
    while (bytes.size() < most) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, most - bytes.size()));
        ssize_t n = ::read(fd, chunk, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_failure(last_error());
        }
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    if (bytes.size() > limit) return std::optional<std::string>();
    return std::optional<std::string>(std::move(bytes));
}

}  // namespace detail

Result<ReadFile> read(const std::filesystem::path& folder, std::string_view path) {
    auto parts = segments(path);
    if (!parts) return common::fail(parts.error());
    std::string joined;
    for (const auto& part : *parts) joined += (joined.empty() ? "" : "/") + part;
    auto missing = [&] { return common::fail("There is no \"" + joined + "\" in the exchange folder."); };
    auto not_file = [&] { return common::fail("\"" + std::string(path) + "\" is not a file."); };

    auto root = beneath::open_root(folder);
    if (!root) return missing();
    auto walked = beneath::walk(*root, *parts);
    if (!walked) return walked.error().outside ? leads_out() : missing();
    auto& node = *walked;
    if (!S_ISREG(node.st.st_mode)) return not_file();
    if (static_cast<std::uint64_t>(node.st.st_size) > read_limit) return too_large(path);

    auto opened = beneath::open_node(node, O_RDONLY | O_NONBLOCK);
    if (!opened) return system_failure(opened.error());
    auto& file = *opened;
    // What was examined may have been replaced since: judge the file actually opened.
    struct stat st {};
    if (fstat(file.get(), &st) != 0) return system_failure(last_error());
    if (!S_ISREG(st.st_mode)) return not_file();
    if (static_cast<std::uint64_t>(st.st_size) > read_limit) return too_large(path);
    auto bytes = detail::read_capped(file.get(), read_limit);
    if (!bytes) return common::fail(bytes.error());
    if (!*bytes) return too_large(path);
    return ReadFile{parts->back(), std::move(**bytes)};
}

Result<void> write(const std::filesystem::path& folder, std::string_view path, std::string_view bytes) {
    auto parts = segments(path);
    if (!parts) return common::fail(parts.error());
    if (parts->size() != 3 || (*parts)[0] != out_folder) {
        return common::fail("Tolvo writes only below " + std::string(out_folder) + "/<id>/.");
    }
    auto root = open_folder_root(folder);
    if (!root) return common::fail(root.error());
    auto out = plain_folder(root->fd.get(), (*parts)[0]);
    if (!out) return common::fail(out.error());
    auto id = plain_folder(out->get(), (*parts)[1]);
    if (!id) return common::fail(id.error());

    // Exclusive creation: an existing file or link of that name is never written through.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    Fd file(openat(id->get(), (*parts)[2].c_str(), flags, 0666));
    if (!file) return system_failure(last_error());
    if (!common::write_all(file.get(), bytes.data(), bytes.size())) return system_failure(last_error());
    if (auto closed = file.close()) return system_failure(closed);
    return {};
}

Result<void> remove(const std::filesystem::path& folder, std::string_view path) {
    auto parts = segments(path);
    if (!parts) return common::fail(parts.error());
    if (parts->size() != 2 || (*parts)[0] != out_folder) {
        return common::fail("Tolvo removes only " + std::string(out_folder) + "/<id> folders.");
    }
    auto root = open_folder_root(folder);
    if (!root) return common::fail(root.error());
    beneath::WalkOptions options;
    options.follow_last = false;  // a link named <id> is not a folder of ours: left alone
    auto walked = beneath::walk(*root, *parts, options);
    if (!walked) {
        if (walked.error().outside) return leads_out();
        return {};  // nothing there to remove
    }
    auto& node = *walked;
    if (!S_ISDIR(node.st.st_mode)) return {};
    if (auto failed = beneath::remove_tree(node.parent.get(), node.name)) return system_failure(failed);
    return {};
}

}  // namespace exchange
