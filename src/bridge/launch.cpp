/*
 * Finds the desktop program beside this executable and starts it detached, with an environment
 * that lets it reach a display. launch_app drives the rest: it locates the program, copies its own
 * environment, asks the user's systemd session for variables only if no display is named, merges
 * the two and spawns. Both children go through Spawn, which gives them the same streams and signal
 * state. The session query is bounded in time and size, and its failure only means that no
 * variables are added.
 */
#include "bridge/launch.h"

#include "bridge/endpoint.h"
#include "common/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

// POSIX has the program declare this variable itself.
extern char** environ;

namespace bridge {
namespace fs = std::filesystem;
namespace {

// The order is the order of preference; find_sibling returns the first match.
constexpr std::array<std::string_view, 3> sibling_names = {"tolvo-desktop", "tolvo", "Tolvo"};
// What a GTK program needs to reach the user's display: the X or Wayland display, the X authority file, and the
// runtime folder in which a relative Wayland display name and the session bus are found.
constexpr std::array<std::string_view, 4> display_names = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY",
                                                           "XDG_RUNTIME_DIR"};
// One limit for the whole query, from before the spawn until the child has exited.
constexpr auto session_query_limit = std::chrono::seconds(2);
// 1,048,576 bytes. Output that would exceed this is dropped as a whole, not cut short.
constexpr std::size_t session_output_limit = 1 << 20;

// Without an "=" find gives npos, and the whole entry is the name.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// An empty value counts as unset, as it does for the display libraries.
bool sets(const std::vector<std::string>& environment, std::string_view name) {
    for (const auto& entry : environment) {
        // "DISPLAY=" has 8 bytes and the name 7, so 8 > 8 fails and it counts as unset.
        // "DISPLAY=x" has 9 and passes.
        if (entry.size() > name.size() + 1 && name_of(entry) == name) return true;
    }
    return false;
}

// Spawn settings shared by both children: standard streams on /dev/null unless given, nothing else open, default
// signal dispositions (the bridge ignores SIGPIPE), an empty signal mask.
class Spawn {
public:
    explicit Spawn(short flags, int stdout_fd = -1) {
        posix_spawn_file_actions_init(&actions_);
        posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (stdout_fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions_, stdout_fd, STDOUT_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // File actions run in the order they were added. This one comes last because the
        // descriptor for standard output has to be open until dup2 has copied it.
        posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
        posix_spawnattr_init(&attributes_);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes_, &none);
        posix_spawnattr_setsigdefault(&attributes_, &all);
        // The mask and the default set take effect only with their flags. The caller's flags are
        // added to them, such as the new session for the desktop program.
        posix_spawnattr_setflags(&attributes_, flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~Spawn() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    // Both members are C objects that the destructor releases, so a copy would release them twice.
    Spawn(const Spawn&) = delete;
    Spawn& operator=(const Spawn&) = delete;

    // 0 or the error number.
    int run(pid_t* pid, const char* path, char* const argv[], char* const envp[], bool search) const {
        // Only posix_spawnp looks a bare name up in PATH; the desktop program is given by its
        // path.
        return search ? posix_spawnp(pid, path, &actions_, &attributes_, argv, envp)
                      : posix_spawn(pid, path, &actions_, &attributes_, argv, envp);
    }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

// The output of `systemctl --user show-environment`, or "" when it fails or does not finish in time.
std::string session_environment() {
    const auto deadline = std::chrono::steady_clock::now() + session_query_limit;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return "";
    common::Fd read_end(ends[0]), write_end(ends[1]);
    char program[] = "systemctl", user[] = "--user", show[] = "show-environment";
    char* argv[] = {program, user, show, nullptr};
    pid_t pid = 0;
    if (Spawn(0, write_end.get()).run(&pid, program, argv, environ, true) != 0) return "";
    // While this process holds a write end, the pipe never reports its end, and the loop below
    // would run until the deadline.
    write_end.close();

    auto remaining_ms = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Once the deadline has passed the difference is negative, which poll would take as no
        // time limit at all. Zero makes it return at once.
        return static_cast<int>(std::max<long long>(left.count(), 0));
    };
    std::string output;
    bool complete = false;
    for (;;) {
        // poll reports a hang-up without being asked, so the child closing its output also ends
        // the wait.
        pollfd waiting{read_end.get(), POLLIN, 0};
        const int ready = ::poll(&waiting, 1, remaining_ms());
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[4096];
        const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Only the end of the pipe makes the output complete. A timeout, a read error or too much
        // output leaves the flag false, and the result is then dropped.
        if (n == 0) complete = true;
        if (n <= 0 || output.size() + n > session_output_limit) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    // The end of output does not mean that the child has exited, so it is polled every 10 ms until
    // the deadline. With incomplete output done stays 0 and the child is killed straight away. The
    // waitpid after the kill collects it, so no zombie remains.
    int status = 0;
    pid_t done = 0;
    while (complete && (done = ::waitpid(pid, &status, WNOHANG)) == 0 && remaining_ms() > 0) ::usleep(10'000);
    if (done != pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return "";
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? output : "";
}

}  // namespace

Result<fs::path> executable_folder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return common::fail(os_error(ec.value()));
    // Resolves links that are left in the path. If realpath fails, the path read from /proc is
    // used as it is.
    if (char* resolved = ::realpath(exe.c_str(), nullptr)) {
        exe = resolved;
        std::free(resolved);
    }
    // A bare "/" or an empty path names no file, so there is no folder to return.
    if (!exe.has_relative_path()) return common::fail("no executable folder");
    return exe.parent_path();
}

Result<fs::path> find_sibling(const fs::path& folder) {
    for (std::string_view name : sibling_names) {
        fs::path candidate = folder / name;
        struct stat status {};
        // stat follows links, so a link to a regular file counts, while a folder of the same name
        // is passed over.
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode)) return candidate;
    }
    return common::fail("Tolvo Desktop is not running and was not found next to tolvo-mcp in " + shown(folder));
}

std::vector<std::string> child_environment(const std::vector<std::string>& own, std::string_view session) {
    std::vector<std::string> environment = own;
    if (sets(own, "DISPLAY") || sets(own, "WAYLAND_DISPLAY")) return environment;
    while (!session.empty()) {
        const std::size_t end = session.find('\n');
        const std::string_view entry = session.substr(0, end);
        // The last line may lack a newline; the rest is then set to empty, which ends the loop.
        session = end == std::string_view::npos ? std::string_view() : session.substr(end + 1);
        const std::string_view name = name_of(entry);
        // "XAUTHORITY=" has a name of 10 bytes and 11 in all, so 11 >= 11 skips it. A line without
        // "=" and an empty line are skipped by the same test.
        if (name.size() + 1 >= entry.size()) continue;  // no value
        const std::string_view value = entry.substr(name.size() + 1);
        if (value.find_first_of("$'\"\\") != std::string_view::npos) continue;  // quoted by systemctl
        for (std::string_view wanted : display_names) {
            // The test is against the environment built so far, so a value of our own wins over
            // the session's, and the first of two session lines for one name wins over the second.
            if (name != wanted || sets(environment, name)) continue;
            // An entry such as "DISPLAY=" may still be there. Left in place, it would come before
            // the new one and a lookup could find the empty value.
            std::erase_if(environment, [&](const std::string& e) { return name_of(e) == name; });
            environment.emplace_back(entry);
        }
    }
    return environment;
}

Result<void> launch_app() {
    const fs::path folder = TRY(executable_folder());
    const fs::path sibling = TRY(find_sibling(folder));
    log_line("starting " + shown(sibling));

    std::vector<std::string> own;
    for (char** entry = environ; *entry; ++entry) own.emplace_back(*entry);
    const bool has_display = sets(own, "DISPLAY") || sets(own, "WAYLAND_DISPLAY");
    // The query can take up to two seconds, so it is skipped when a display is already named.
    std::vector<std::string> environment = child_environment(own, has_display ? "" : session_environment());
    std::vector<char*> envp;
    // These pointers lead into the strings of environment, which must not change until the spawn
    // has returned.
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::string path = sibling.native();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    if (int error = Spawn(POSIX_SPAWN_SETSID).run(&pid, path.c_str(), argv, envp.data(), false)) {
        return common::fail("starting " + shown(sibling) + " failed: " + os_error(error));
    }
    // Success means that the process was started, not that its socket accepts connections yet.
    return {};
}

}  // namespace bridge
