// app_files_beneath.cpp — the descriptor walk below a root folder (see the header for the rule it keeps).
//
// Every descriptor is opened O_CLOEXEC. The walk keeps the folders it passed through as a stack of O_PATH
// descriptors, the root at the bottom: a ".." out of a link target pops the stack rather than asking the kernel,
// so it can never climb above the root, and every folder on the stack was itself reached by this walk.
#include "store/app_files_beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

namespace store::beneath {
namespace {

// The kernel's own limit on links followed while resolving one path.
constexpr int max_links = 40;

std::error_code code_of(int value) { return std::error_code(value, std::system_category()); }

std::variant<std::string, std::error_code> read_link(int fd) {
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

// One scan for both UTF-8 helpers: the length of the valid sequence at `i`, or 0 with `bad` the bytes to replace.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c == 0xe0) {
        len = 3, lo = 0xa0;
    } else if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) {
        len = 3;
    } else if (c == 0xed) {
        len = 3, hi = 0x9f;  // no surrogates
    } else if (c == 0xf0) {
        len = 4, lo = 0x90;
    } else if (c >= 0xf1 && c <= 0xf3) {
        len = 4;
    } else if (c == 0xf4) {
        len = 4, hi = 0x8f;  // nothing above U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
    std::size_t j = 1;
    for (; j < len && i + j < s.size(); ++j) {
        unsigned char d = byte(i + j);
        if (j == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xbf)) break;
    }
    if (j == len) return len;
    bad = j;  // the longest start of a valid sequence counts as one fault
    return 0;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

std::error_code Fd::close() {
    if (fd_ < 0) return {};
    int fd = release();
    if (::close(fd) != 0) return last_error();
    return {};
}

std::error_code last_error() { return code_of(errno); }

std::variant<Root, std::error_code> open_root(const std::filesystem::path& folder) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(folder, ec);
    if (ec) return ec;
    Fd fd(::open(canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return last_error();
    return Root{std::move(fd), canonical.string()};
}

std::variant<Node, Stop> walk(const Root& root, std::span<const std::string> parts, WalkOptions options) {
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
            if (auto* failed = std::get_if<std::error_code>(&target)) return Stop{false, *failed};
            std::string_view rest = std::get<std::string>(target);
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

std::variant<Fd, std::error_code> open_node(const Node& node, int flags, mode_t mode) {
    flags |= O_CLOEXEC | O_NOCTTY;
    int fd = node.name.empty() ? openat(node.fd.get(), ".", flags)
                               : openat(node.parent.get(), node.name.c_str(), flags | O_NOFOLLOW, mode);
    if (fd < 0) return last_error();
    return Fd(fd);
}

std::variant<std::vector<std::string>, std::error_code> entries(int dir) {
    int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    DIR* stream = fdopendir(fd);
    if (!stream) {
        auto code = last_error();
        ::close(fd);
        return code;
    }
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
    if (auto* failed = std::get_if<std::error_code>(&names)) return *failed;
    for (const auto& entry : std::get<std::vector<std::string>>(names)) {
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

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        std::size_t len = sequence_at(bytes, i, bad);
        if (len) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out += "\xef\xbf\xbd";
            i += bad;
        }
    }
    return out;
}

bool valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad = 0;
        std::size_t len = sequence_at(bytes, i, bad);
        if (!len) return false;
        i += len;
    }
    return true;
}

}  // namespace store::beneath
