// beneath.cpp — the descriptor walk below a root folder (see the header for the rule it keeps).
//
// Every descriptor is opened O_CLOEXEC. The walk keeps the folders it passed through as a stack of O_PATH
// descriptors, the root at the bottom: a ".." out of a link target pops the stack rather than asking the kernel,
// so it can never climb above the root, and every folder on the stack was itself reached by this walk.
#include "common/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

namespace common::beneath {
namespace {

// The kernel's own limit on links followed while resolving one path.
constexpr int max_links = 40;

std::error_code code_of(int value) { return std::error_code(value, std::system_category()); }

Result<std::string, std::error_code> read_link(int fd) {
    std::string target(256, '\0');
    for (;;) {
        ssize_t n = readlinkat(fd, "", target.data(), target.size());
        if (n < 0) return last_error();
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// The rest of an absolute link target below the root, or none when it names a place outside it. Compared as text
// against the canonical root, part by part: "/r/ab" is not inside "/r/a".
std::optional<std::string_view> below_root(std::string_view root, std::string_view target) {
    if (root == "/") return target.substr(1);
    if (target.substr(0, root.size()) != root) return std::nullopt;
    auto rest = target.substr(root.size());
    if (rest.empty()) return rest;
    if (rest.front() != '/') return std::nullopt;
    return rest.substr(1);
}

}  // namespace

Result<Root, std::error_code> open_root(const std::filesystem::path& folder) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(folder, ec);
    if (ec) return ec;
    Fd fd(::open(canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return last_error();
    return Root{std::move(fd), canonical.string()};
}

Result<Node, Stop> walk(const Root& root, std::span<const std::string> parts, WalkOptions options) {
    std::vector<Fd> dirs;
    dirs.emplace_back(fcntl(root.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!dirs.back()) return Stop{false, last_error()};

    std::deque<std::string> todo(parts.begin(), parts.end());
    int links = 0;
    bool made_here = false;  // the folder for the part at the front was just created; do not loop on it
    while (!todo.empty()) {
        std::string part = std::move(todo.front());
        todo.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (dirs.size() == 1) return Stop{true, {}};
            dirs.pop_back();
            continue;
        }
        const bool last = todo.empty();
        const int at = dirs.back().get();
        Fd fd(openat(at, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            auto code = last_error();
            if (code.value() == ENOENT && last && options.missing_last) {
                Node node;
                node.parent = std::move(dirs.back());
                node.name = std::move(part);
                return node;
            }
            if (code.value() == ENOENT && !last && options.make_folders && !made_here) {
                if (mkdirat(at, part.c_str(), 0777) != 0 && errno != EEXIST) return Stop{false, last_error()};
                made_here = true;
                todo.push_front(std::move(part));
                continue;
            }
            return Stop{false, code};
        }
        made_here = false;
        struct stat st {};
        if (fstat(fd.get(), &st) != 0) return Stop{false, last_error()};

        if (S_ISLNK(st.st_mode) && (!last || options.follow_last)) {
            if (++links > max_links) return Stop{false, code_of(ELOOP)};
            auto target = read_link(fd.get());
            if (!target) return Stop{false, target.error()};
            std::string_view rest = *target;
            if (rest.empty()) return Stop{false, code_of(ENOENT)};
            if (rest.front() == '/') {
                auto inside = below_root(root.path, rest);
                if (!inside) return Stop{true, {}};
                dirs.resize(1);
                rest = *inside;
            }
            std::vector<std::string> pieces;
            std::size_t start = 0;
            while (start <= rest.size()) {
                auto slash = rest.find('/', start);
                if (slash == std::string_view::npos) slash = rest.size();
                pieces.emplace_back(rest.substr(start, slash - start));
                start = slash + 1;
            }
            // A trailing "/" asks for a folder, as it does for the kernel.
            if (!rest.empty() && rest.back() == '/') {
                pieces.pop_back();
                pieces.emplace_back(1, '.');
            }
            todo.insert(todo.begin(), pieces.begin(), pieces.end());
            continue;
        }
        if (last) {
            Node node;
            node.parent = std::move(dirs.back());
            node.name = std::move(part);
            node.fd = std::move(fd);
            node.st = st;
            return node;
        }
        if (!S_ISDIR(st.st_mode)) return Stop{false, code_of(ENOTDIR)};
        dirs.push_back(std::move(fd));
    }

    // The walk ended on a folder named by "." or "..", or on the root itself.
    Node node;
    node.fd = std::move(dirs.back());
    dirs.pop_back();
    if (!dirs.empty()) node.parent = std::move(dirs.back());
    if (fstat(node.fd.get(), &node.st) != 0) return Stop{false, last_error()};
    return node;
}

Result<Fd, std::error_code> open_node(const Node& node, int flags, mode_t mode) {
    flags |= O_CLOEXEC | O_NOCTTY;
    int fd = node.name.empty() ? openat(node.fd.get(), ".", flags)
                               : openat(node.parent.get(), node.name.c_str(), flags | O_NOFOLLOW, mode);
    if (fd < 0) return last_error();
    return Fd(fd);
}

Result<std::vector<std::string>, std::error_code> entries(int dir) {
    Fd fd(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return last_error();
    DIR* stream = fdopendir(fd.get());
    if (!stream) return last_error();
    fd.release();  // the stream owns it now
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* entry = readdir(stream);
        if (!entry) break;
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    auto code = errno ? last_error() : std::error_code();
    closedir(stream);
    if (code) return code;
    return names;
}

std::error_code remove_tree(int parent, const std::string& name) {
    Fd dir(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        int e = errno;
        if (e == ENOENT) return {};
        // Not a folder (any more): a link or a file takes its place, and that is removed as it is.
        if (e == ENOTDIR || e == ELOOP) {
            if (unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return {};
            return last_error();
        }
        return code_of(e);
    }
    auto names = entries(dir.get());
    if (!names) return names.error();
    for (const auto& entry : *names) {
        struct stat st {};
        if (fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return last_error();
        }
        if (S_ISDIR(st.st_mode)) {
            if (auto failed = remove_tree(dir.get(), entry)) return failed;
        } else if (unlinkat(dir.get(), entry.c_str(), 0) != 0 && errno != ENOENT) {
            return last_error();
        }
    }
    dir = Fd();
    if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return last_error();
    return {};
}

}  // namespace common::beneath
