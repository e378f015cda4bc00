/*
 * Turns a HOME value into the agent socket's path and makes one attempt to connect to it.
 * connect_to_app goes through fixed steps: folder name, stat, owner and mode, address, socket,
 * connect. The first step that fails ends the attempt with its own text. No state is kept between
 * calls, so a later attempt repeats every check.
 */
#include "bridge/endpoint.h"

#include "common/agent_socket.h"
#include "common/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bridge {
namespace fs = std::filesystem;

std::string os_error(int error) {
    char buffer[256];
    const char* text = ::strerror_r(error, buffer, sizeof buffer);  // the GNU form: may return a static text
    return std::string(text) + " (os error " + std::to_string(error) + ")";
}

std::string shown(const fs::path& path) { return common::utf8_lossy(path.native()); }

void log_line(std::string_view message) {
    std::string line = "[tolvo-mcp] ";
    line.append(message);
    line.push_back('\n');
    // A write may take only part of the line, so the loop goes on from the first unwritten byte
    // and repeats a call that a signal interrupted.
    for (std::size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere left to report to
        done += static_cast<std::size_t>(n);
    }
}

std::optional<fs::path> support_folder(const char* home) { return common::agent_socket::folder(home); }

fs::path socket_path(const fs::path& folder) { return folder / common::agent_socket::file_name; }

Result<void> check_private(const fs::path& folder, uid_t owner, mode_t mode, uid_t user) {
    // The mask 077 covers the group and other bits: 0750 & 077 is 050 and is refused, while 0700
    // and 0500 give 0 and pass. The owner's own bits are not looked at.
    if (owner != user || (mode & 077) != 0)
        return common::fail(shown(folder) + " is not a private folder of this user");
    return {};
}

Result<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& bytes = path.native();
    if (bytes.size() >= sizeof address.sun_path) {
        return common::fail(shown(path) + ": the path is " + std::to_string(bytes.size()) +
                            " bytes long; a Unix socket path holds at most " +
                            std::to_string(sizeof address.sun_path - 1));
    }
    // The address was zeroed above and the path is shorter than sun_path, so a NUL follows the
    // copied bytes.
    std::memcpy(address.sun_path, bytes.data(), bytes.size());
    return address;
}

Result<common::Fd> connect_to_app(const char* home) {
    auto folder = support_folder(home);
    if (!folder) return common::fail("no home folder");
    struct stat status {};
    // stat follows symbolic links, so the owner and mode are those of the folder that a link leads
    // to.
    if (::stat(folder->c_str(), &status) != 0) return common::fail(shown(*folder) + ": " + os_error(errno));
    TRY(check_private(*folder, status.st_uid, status.st_mode, ::getuid()));

    const fs::path path = socket_path(*folder);
    const sockaddr_un address = TRY(socket_address(path));
    common::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // Descriptors 0 to 2 are handed out when they are free. F_DUPFD_CLOEXEC picks the lowest free
    // number from 3 up and sets close-on-exec on the copy, and the assignment gives up the low
    // descriptor.
    if (socket && socket.get() <= STDERR_FILENO) {
        // A standard stream that the agent client left closed: the socket must not stand in for it.
        socket = common::Fd(::fcntl(socket.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    }
    if (!socket) return common::fail(shown(path) + ": " + os_error(errno));
    // A Unix connection to a live listener completes at once; a full backlog (EAGAIN) counts as a failed attempt.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return common::fail(shown(path) + ": " + os_error(errno));
    }
    return socket;
}

}  // namespace bridge
