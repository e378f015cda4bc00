/*
 * Works out which program is behind a connection and which Debian package, if any, its file came
 * from. `identify` starts from the peer's process id, requires that peer to be the tolvo-mcp next
 * to this executable, then steps to its parent, the real client, and one step further when that
 * client is an interpreter. Process ids can be reused, so each process is first held by a pidfd,
 * then read through /proc, then checked to be still there. `package_signer` asks dpkg about the
 * client's file under a deadline, and keeps the answers in a cache shared by all threads under a
 * mutex.
 */
#include "agent/peer.h"

#include "common/fd.h"
#include "common/text.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <tuple>
#include <vector>

extern char** environ;

namespace agent::peer {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Entries must have the form `is_interpreter` reduces a name to: lower case, without ".exe" and
// without trailing digits, dots or dashes. An entry such as "python3" could never match.
const char* const interpreters[] = {
    "node",  "nodejs",    "deno",    "bun",     "python", "pythonw",  "py",  "ruby", "perl",  "php",  "java",
    "javaw", "sh",        "bash",    "zsh",     "fish",   "dash",     "ksh", "tcsh", "csh",   "pwsh", "powershell",
    "cmd",   "osascript", "wscript", "cscript", "env",    "electron", "uv",  "uvx",  "tclsh", "lua",  "rscript",
};

using common::Fd;
using common::valid_utf8;

// Through syscall(): glibc 2.36's <sys/pidfd.h> declares its functions without C linkage for C++.
Fd hold(pid_t pid) { return Fd(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1); }

// The held process has not ended (a zombie still counts: its /proc entries were its own).
bool still_there(const Fd& pidfd) { return pidfd && ::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) == 0; }

// Declared here because `package_signer` calls it before its definition in the unnamed namespace
// further down.
std::optional<Signer> lookup_signer(pid_t pid, const fs::path& path, Clock::time_point deadline);

}  // namespace

// "signer" and "launchedBy" are present in every result and null when unknown, so a reader need
// not tell a missing member from an empty one.
common::json::Value ClientIdentity::json() const {
    common::json::Value out = common::json::Value::object();
    out["pid"] = pid;
    out["path"] = path.string();
    out["name"] = name;
    if (signer) {
        common::json::Value s = common::json::Value::object();
        s["name"] = signer->name;
        s["id"] = signer->id;
        out["signer"] = std::move(s);
    } else {
        out["signer"] = nullptr;
    }
    out["interpreter"] = interpreter;
    out["launchedBy"] = launched_by ? common::json::Value(*launched_by) : common::json::Value(nullptr);
    return out;
}

// The link is read by process number, so the answer belongs to a given process only if the caller
// holds its pidfd and checks it afterwards. `readlink` adds no terminating zero, which is why the
// text is built from the returned length.
std::optional<fs::path> exe_of(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::array<char, 4096> buffer{};
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n <= 0) return std::nullopt;
    std::string_view text(buffer.data(), static_cast<std::size_t>(n));
    // The path ends up in JSON and in messages, so a name that is not UTF-8 counts as unreadable.
    if (!valid_utf8(text)) return std::nullopt;
    return fs::path(std::string(text));
}

std::optional<pid_t> parent_of(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": the command name may hold anything, ")" included, so read after the last one.
    auto close = stat.rfind(')');
    // Also the way out for a process that is gone: the file does not open, the text is empty and
    // holds no ")".
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long long ppid = 0;
    // Parent 0 or 1 means the kernel, init or an orphan adopted by init, none of which tells who
    // started the process. For "42 (a) b) S 7 1" the text after the last ")" gives state S and
    // parent 7.
    if (!(rest >> state >> ppid) || ppid <= 1) return std::nullopt;
    return static_cast<pid_t>(ppid);
}

// The first folder ending in ".app", seen from the root, wins over the file name:
// "/opt/Foo.app/bin/run" gives "Foo". Otherwise the stem is used, which drops the last extension,
// so "python3.11" shows as "python3".
std::string display_name(const fs::path& path) {
    for (const auto& component : path) {
        std::string text = component.string();
        if (!valid_utf8(text)) continue;
        // The size test keeps a component that is just ".app" from giving an empty name.
        if (text.size() > 4 && text.ends_with(".app")) return text.substr(0, text.size() - 4);
    }
    auto stem = path.stem().string();
    if (stem.empty() || !valid_utf8(stem)) return "?";
    return stem;
}

// Reduces the name before an exact comparison: "Python3.11" becomes "python3.11", then loses "11",
// "." and "3" and matches "python". The ".exe" has to go first, since it would hide the digits in
// "python3.exe". A name made only of digits ends empty and matches nothing.
bool is_interpreter(std::string_view file_name) {
    std::string name = common::ascii_lower(file_name);
    if (name.size() >= 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
    while (!name.empty() &&
           (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == '.' || name.back() == '-')) {
        name.pop_back();
    }
    for (const char* known : interpreters) {
        if (name == known) return true;
    }
    return false;
}

// Expects the helper in the same folder as the running executable. It does not check that the file
// exists; `identify` finds that out when it resolves the path.
Result<fs::path> shim_path() {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return common::fail(ec.message());
    if (!self.has_parent_path()) return common::fail("no executable folder");
    return self.parent_path() / "tolvo-mcp";
}

Result<ClientIdentity> identify(std::uint32_t peer_pid) {
    const pid_t peer = static_cast<pid_t>(peer_pid);
    Fd peer_fd = hold(peer);
    auto peer_exe = peer_fd ? exe_of(peer) : std::nullopt;
    // The check comes after the read on purpose. If the held process is still there now, its
    // number cannot have passed to another process meanwhile, so the path read is its own.
    if (!peer_exe || !still_there(peer_fd)) return common::fail("cannot read the connecting program");

    auto expected = TRY(shim_path());
    std::error_code a, b;
    // Both sides are resolved through symbolic links, so an install folder reached by a link still
    // compares equal. `canonical` fails on a file that does not exist, and either failure refuses
    // the connection.
    auto peer_canonical = fs::canonical(*peer_exe, a);
    auto expected_canonical = fs::canonical(expected, b);
    if (a || b || peer_canonical != expected_canonical) {
        return common::fail("connection from " + peer_exe->string() + " instead of " + expected.string());
    }

    auto parent = parent_of(peer);
    Fd client_fd = parent ? hold(*parent) : Fd();
    // The id names the peer's parent only while the peer still has it: a parent that ended would have left the
    // peer re-parented, and its id free for another process.
    if (!parent || !client_fd || parent_of(peer) != parent || !still_there(peer_fd)) {
        return common::fail("cannot find the program that started tolvo-mcp");
    }
    const pid_t client = *parent;
    auto client_exe = exe_of(client);
    // Same order as for the peer: held above, read here, then checked.
    if (!client_exe || !still_there(client_fd)) return common::fail("cannot read the program that started tolvo-mcp");

    ClientIdentity identity;
    identity.pid = static_cast<std::uint32_t>(client);
    identity.path = *client_exe;
    auto file_name = client_exe->filename().string();
    identity.interpreter = !file_name.empty() && valid_utf8(file_name) && is_interpreter(file_name);
    // For an interpreter the path says little about who is really asking, so its parent is
    // reported as well. This part is optional: when the launcher cannot be read, or is no longer
    // the client's parent after the read, `launched_by` stays empty and identification goes on.
    if (identity.interpreter) {
        auto launcher = parent_of(client);
        Fd launcher_fd = launcher ? hold(*launcher) : Fd();
        auto launcher_exe = launcher_fd ? exe_of(*launcher) : std::nullopt;
        if (launcher_exe && still_there(launcher_fd) && parent_of(client) == launcher) {
            identity.launched_by = display_name(*launcher_exe) + " (" + launcher_exe->string() + ")";
        }
    }
    identity.name = display_name(identity.path);
    identity.signer = package_signer(client, identity.path);
    // The signer was looked up through the client's process number, which may have been reused if
    // the client ended during the lookup. The rest was read while the client was known to be there
    // and is kept.
    if (!still_there(client_fd)) identity.signer.reset();
    return identity;
}

// Answers from the cache or asks dpkg within `budget`. The mutex is not held during the lookup, so
// a slow dpkg does not block other callers; two threads may then look up the same file, and
// `emplace` keeps the first entry.
std::optional<Signer> package_signer(pid_t pid, const fs::path& path, std::chrono::milliseconds budget) {
    // The cache key is the running file itself, so a replaced file is looked up again.
    struct stat st {};
    std::string proc_exe = "/proc/" + std::to_string(pid) + "/exe";
    // Following the /proc link reaches the file being executed even when another file now sits at
    // its path.
    if (::stat(proc_exe.c_str(), &st) != 0) return std::nullopt;
    using Key = std::tuple<std::string, dev_t, ino_t, off_t, std::int64_t, long>;
    Key key{path.string(), st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    static std::mutex lock;
    static std::map<Key, std::optional<Signer>> cache;
    {
        std::lock_guard guard(lock);
        if (auto found = cache.find(key); found != cache.end()) return found->second;
    }
    auto deadline = Clock::now() + budget;
    auto signer = lookup_signer(pid, path, deadline);
    // With the time used up, no signer may only mean that dpkg was too slow, so it is not cached
    // and the next call tries again. A "none" found in time is cached like any other answer.
    if (!signer && Clock::now() >= deadline) return signer;
    std::lock_guard guard(lock);
    cache.emplace(key, signer);
    return signer;
}

namespace {

// Runs a program with a fixed environment and collects its standard output; none when it cannot start, fails, or
// outlives the deadline (it is then killed).
std::optional<std::string> run_capture(const std::vector<std::string>& argv, Clock::time_point deadline) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    // Owning both ends from here on closes them on every early return.
    Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copy on descriptor 1 does not inherit close-on-exec, so the child keeps it while the
    // original pipe ends close when the program starts.
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    char path_var[] = "PATH=/usr/bin:/bin";
    char locale_var[] = "LC_ALL=C";
    char* env[] = {path_var, locale_var, nullptr};
    pid_t child = 0;
    // `args[0]` is used as a path without a search through PATH, so callers pass an absolute one.
    int rc = posix_spawn(&child, args[0], &actions, nullptr, args.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go before reading, otherwise `read` would never
    // report the end of output after the child exits.
    write_end = Fd();
    if (rc != 0) return std::nullopt;

    std::string out;
    bool timed_out = false;
    char buffer[8192];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Less than a millisecond left rounds down to 0 and counts as expired. Stopping here also
        // keeps a negative timeout from `poll`, which would wait forever.
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{read_end.get(), POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            timed_out = ready == 0;
            if (!timed_out) break;
            continue;
        }
        ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    // Must come before `waitpid`, which would otherwise wait for as long as the child likes to
    // run. The wait itself is needed in every case, so that no zombie remains.
    if (timed_out) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

// The /usr-merge twin of a path: Debian 12 records many files under /bin, /sbin or /lib while they are found
// under /usr as well, and the other way round.
std::optional<fs::path> merged_alias(const fs::path& path) {
    // "/bin/ls" gives "/usr/bin/ls", and "/usr/lib/x" gives "/lib/x" by dropping the four
    // characters of "/usr". A path such as "/opt/x" or "/usr/local/bin/x" has no twin.
    const std::string text = path.string();
    for (const char* top : {"/bin/", "/sbin/", "/lib/", "/lib64/", "/lib32/", "/libx32/"}) {
        if (text.starts_with(top)) return fs::path("/usr" + text);
        if (text.starts_with(std::string("/usr") + top)) return fs::path(text.substr(4));
    }
    return std::nullopt;
}

// "pkg: /path" lines of dpkg-query --search; none when the file is diverted or belongs to no single package.
std::optional<std::string> owning_package(const fs::path& path, Clock::time_point deadline) {
    auto out = run_capture({"/usr/bin/dpkg-query", "--search", path.string()}, deadline);
    if (!out) return std::nullopt;
    std::optional<std::string> package;
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("diversion ")) return std::nullopt;
        // The separator is a colon followed by a space, so an architecture suffix stays in the
        // name: "libc6:amd64: /usr/lib/x" gives "libc6:amd64".
        auto colon = line.find(": ");
        // dpkg-query treats its argument as a pattern and may list other files, so only a line
        // with exactly this path counts.
        if (colon == std::string::npos || line.substr(colon + 2) != path.string()) continue;
        std::string name = line.substr(0, colon);
        // A comma means that several packages share the path. Then no single maintainer can be
        // named, just as when two lines disagree.
        if (name.find(',') != std::string::npos || (package && *package != name)) return std::nullopt;
        package = name;
    }
    return package;
}

// Returns the digest as lower-case hex, the form used in dpkg's md5sums files, so that the two can
// be compared as strings. The deadline is checked after each chunk of up to 64 KiB, and passing it
// gives no digest instead of a partial one.
std::optional<std::string> md5_of(const std::string& file, Clock::time_point deadline) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return std::nullopt;
    bool ok = EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
    std::vector<char> buffer(1 << 16);
    while (ok) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || Clock::now() > deadline) ok = false;
        if (n <= 0) break;
        ok = EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n)) == 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (ok) ok = EVP_DigestFinal_ex(ctx, digest, &length) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return std::nullopt;
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0x3f becomes "3f".
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

// The md5sum the package recorded for the path (its md5sums file names paths without the leading "/").
std::optional<std::string> recorded_md5(const std::string& package, const fs::path& path) {
    std::string bare = package.substr(0, package.find(':'));
    // The list may be stored with or without the architecture: for "libc6:amd64" first
    // "libc6:amd64.md5sums" is tried, then "libc6.md5sums". The first one that opens decides, even
    // when it does not mention the path.
    for (const auto& file : {"/var/lib/dpkg/info/" + package + ".md5sums", "/var/lib/dpkg/info/" + bare + ".md5sums"}) {
        std::ifstream in(file);
        if (!in) continue;
        std::string wanted = path.relative_path().string();
        for (std::string line; std::getline(in, line);) {
            // Digest and path are separated by two spaces, and the path is everything after them,
            // so it may contain spaces itself.
            auto space = line.find("  ");
            if (space != std::string::npos && line.substr(space + 2) == wanted) return line.substr(0, space);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Names a signer only when one package owns the path, is fully installed, names a maintainer, and
// recorded the same md5 as the running file has.
std::optional<Signer> lookup_signer(pid_t pid, const fs::path& path, Clock::time_point deadline) {
    std::vector<fs::path> candidates{path};
    if (auto alias = merged_alias(path)) candidates.push_back(*alias);
    for (const auto& candidate : candidates) {
        auto package = owning_package(candidate, deadline);
        // Only a spelling without an owner leads on to the twin path. Once a package is found,
        // every later failure ends the lookup with none.
        if (!package) continue;
        auto recorded = recorded_md5(*package, candidate);
        if (!recorded) return std::nullopt;
        auto status = run_capture(
            {"/usr/bin/dpkg-query", "--show", "--showformat=${db:Status-Abbrev}\n${Maintainer}", *package}, deadline);
        // "ii " stands for wanted, installed and, by the blank, no error. A package that is
        // removed or half configured fails here.
        if (!status || !status->starts_with("ii ")) return std::nullopt;
        std::string maintainer = status->substr(status->find('\n') + 1);
        while (!maintainer.empty() && (maintainer.back() == '\n' || maintainer.back() == ' ')) maintainer.pop_back();
        // Cuts the mail part, so "Some Team <mail>" leaves "Some Team" as the signer's name.
        if (auto angle = maintainer.find(" <"); angle != std::string::npos) maintainer.resize(angle);
        // The file that runs, not the one at the path now: a replaced file no longer matches.
        auto running = md5_of("/proc/" + std::to_string(pid) + "/exe", deadline);
        if (!running || *running != *recorded || maintainer.empty()) return std::nullopt;
        return Signer{maintainer, package->substr(0, package->find(':'))};
    }
    return std::nullopt;
}

}  // namespace
}  // namespace agent::peer
