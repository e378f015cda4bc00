/*
 * Opens the agent socket and carries JSON-RPC lines between its clients and the bridge. `start`
 * binds the socket, `accept_loop` passes each accepted one to `admit` on the blocking pool, and a
 * peer that is accepted there gets a `serve` task on the main loop. `serve` cuts the byte stream
 * into lines, `take_line` parses them and spawns a `request` for each JSON value, and the answers
 * meet in the connection's outbox, which a single `writer` empties. Reader and writer share one
 * `Connection`, and the end of a connection is driven by senders being dropped, not by a flag.
 */
#include "agent/server.h"

#include "common/agent_socket.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/main_loop.h"
#include "platform/runtime.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/strand.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace agent::endpoint {

std::optional<std::filesystem::path> socket_dir() { return common::agent_socket::folder(std::getenv("HOME")); }

}  // namespace agent::endpoint

namespace agent::server {
namespace {

namespace fs = std::filesystem;
using common::json::Value;
using stream = asio::local::stream_protocol;

std::shared_ptr<spdlog::logger> log() { return logging::target("agent::server"); }

constexpr std::size_t read_buffer_bytes = 8192;
constexpr auto writer_grace = std::chrono::seconds(2);

std::string system_error() { return std::strerror(errno); }

// A live listener answers a connect at once; a leftover socket file refuses it. Non-blocking, so a listener whose
// backlog is full counts as live instead of holding up start-up.
Result<bool> someone_listens(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return common::fail(system_error());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The length was checked by `bind_socket` before this call; the zeroed struct supplies the
    // terminating zero.
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Saved first, because `close` may overwrite errno.
    int error = errno;
    ::close(fd);
    return rc == 0 || error == EAGAIN || error == EINPROGRESS;
}

// Prepares the folder, clears a leftover socket file, then binds, listens and sets the file's
// mode. The leftover must go first, since bind fails for as long as a file of that name exists.
Result<stream::acceptor> bind_socket(const std::optional<fs::path>& folder_given) {
    auto folder = folder_given ? folder_given : endpoint::socket_dir();
    if (!folder) return common::fail("no home folder");
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) return common::fail(ec.message());
    // `create_directories` leaves an existing folder's mode alone and applies the umask to a new
    // one, so the mode is set explicitly on every start.
    if (::chmod(folder->c_str(), 0700) != 0) return common::fail(system_error());

    auto path = *folder / common::agent_socket::file_name;
    // On Linux `sun_path` has 108 bytes including the terminating zero: a path of 107 bytes
    // passes, one of 108 is refused. This must stay ahead of `someone_listens`, which copies the
    // path without a check of its own.
    if (path.native().size() >= sizeof(sockaddr_un::sun_path)) {
        return common::fail("the socket path " + path.string() + " is longer than a socket address holds");
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        auto live = TRY(someone_listens(path));
        if (live) return common::fail("another Tolvo instance is listening");
        // ENOENT means the file disappeared after the lstat, which leaves the name just as free.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return common::fail(system_error());
    }

    stream::acceptor acceptor(platform::runtime::io());
    asio::error_code error;
    acceptor.open(stream(), error);
    if (!error) acceptor.bind(stream::endpoint(path.string()), error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return common::fail(error.message());
    if (::chmod(path.c_str(), 0600) != 0) {
        // The message is built before `close`, which may change errno and also reuses `error`.
        std::string failure = system_error();
        acceptor.close(error);
        return common::fail(failure);
    }
    log()->info("agent bridge listening on {}", path.string());
    return acceptor;
}

// Lines up to this size are parsed on the main thread; a longer one is parsed on the blocking pool, so the windows
// go on drawing meanwhile. Lines still start their request tasks in the order they came.
constexpr std::size_t parse_here_bytes = 256 * 1024;

// Owns the descriptor and closes it when the last holder lets go. `serve` and `writer` each hold a
// share, so neither can find the number closed, or reused for another file, while it still runs.
struct Connection {
    explicit Connection(int descriptor) : fd(descriptor) {}
    ~Connection() { ::close(fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const int fd;
    std::shared_ptr<wait::Outbox> outbox = wait::Outbox::make();
    std::shared_ptr<wait::Signal> writer_done = std::make_shared<wait::Signal>();
};

// Bytes read into `buffer`, 0 at the end of the stream, -1 when reading fails.
asio::awaitable<ssize_t> read_some(int fd, std::vector<char>& buffer) {
    for (;;) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n >= 0) co_return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return -1;
        // Nothing to read yet, so the main loop goes on with other work until the descriptor is
        // readable. MSG_DONTWAIT keeps each `recv` from blocking whatever flags the descriptor
        // itself carries.
        co_await platform::main_loop::async_ready(fd, false, asio::use_awaitable);
    }
}

// False when writing fails.
asio::awaitable<bool> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        // The kernel may take only part of the text; the rest stays in `text` for the next round.
        // MSG_NOSIGNAL turns a vanished reader into an error return instead of a SIGPIPE, which by
        // default would end the whole program.
        ssize_t n = ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
        co_await platform::main_loop::async_ready(fd, true, asio::use_awaitable);
    }
    co_return true;
}

// Runs detached, so its arguments are taken by value and live in the coroutine's frame. Holding
// `sender` until the answer is queued keeps the outbox from counting as finished, so the writer
// waits for slow calls even after the client has stopped sending.
asio::awaitable<void> request(std::shared_ptr<bridge::Bridge> bridge, std::uint64_t session, Value message,
                              wait::Outbox::Sender sender) {
    auto answer = co_await handle(bridge, session, std::move(message));
    if (answer) sender.send(std::move(*answer));
}

// Takes everything queued at once and writes it as one text, one value a line. An empty queue ends
// the loop only when the outbox is finished; otherwise it sleeps without a deadline until the
// outbox wakes it.
asio::awaitable<void> writer(std::shared_ptr<Connection> connection) {
    std::shared_ptr<wait::Waitable> queue = connection->outbox;
    const auto forever = wait::Clock::time_point::max();
    for (;;) {
        auto batch = connection->outbox->take_all();
        if (batch.empty()) {
            if (connection->outbox->finished()) break;
            co_await wait::until(queue, forever);
            continue;
        }
        std::string text;
        for (const auto& value : batch) {
            text += common::json::dump(value);
            text += '\n';
        }
        bool written = co_await write_all(connection->fd, text);
        if (!written) break;
    }
    // Reached after a normal finish and after a failed write alike, so `serve` is told in both
    // cases and does not have to sit out its grace period.
    connection->outbox->close();
    ::shutdown(connection->fd, SHUT_WR);
    connection->writer_done->fire();
}

// What one line, without its "\n" and a "\r" before it, comes to.
struct Line {
    enum class Kind { end, blank, not_json, value } kind;
    Value value;
};

// Touches no connection state, so it can run on either the main thread or the blocking pool. The
// order of checks matters: invalid UTF-8 ends the connection, while blank or malformed text does
// not.
Line read_line(std::string_view line) {
    if (!common::valid_utf8(line)) return {Line::Kind::end, nullptr};
    if (line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return {Line::Kind::blank, nullptr};
    auto value = common::json::parse(line);
    if (!value) return {Line::Kind::not_json, nullptr};
    return {Line::Kind::value, std::move(*value)};
}

// False: the connection ends (the line is not UTF-8).
asio::awaitable<bool> take_line(std::string_view line, const std::shared_ptr<bridge::Bridge>& bridge,
                                std::uint64_t session, const wait::Outbox::Sender& sender) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Starts as `end`, so if the pool's task goes away without a reply the connection closes
    // instead of skipping a line.
    Line taken{Line::Kind::end, nullptr};
    if (line.size() <= parse_here_bytes) {
        taken = read_line(line);
    } else {
        auto slot = std::make_shared<wait::Slot<Line>>();
        // The task gets its own copy of the line, so it does not depend on the reader's buffer.
        // Awaiting the reply here, before the next line is looked at, is what preserves the order.
        platform::runtime::spawn_blocking([text = std::string(line), reply = wait::Slot<Line>::Sender(slot)]() mutable {
            reply.send(read_line(text));
        });
        std::shared_ptr<wait::Waitable> parsed = slot;
        co_await wait::until(parsed, wait::Clock::time_point::max());
        if (auto done = slot->take()) taken = std::move(*done);
    }
    switch (taken.kind) {
        case Line::Kind::end: co_return false;
        case Line::Kind::blank: break;
        // The id is null because none could be read from the line. Reading goes on with the next
        // one.
        case Line::Kind::not_json: sender.send(mcp::error_response(nullptr, -32700, "Parse error")); break;
        case Line::Kind::value:
            asio::co_spawn(platform::main_loop::Executor{}, request(bridge, session, std::move(taken.value), sender),
                           asio::detached);
            break;
    }
    co_return true;
}

asio::awaitable<void> serve(std::shared_ptr<Connection> connection, std::shared_ptr<bridge::Bridge> bridge,
                            peer::ClientIdentity client) {
    auto opened = bridge->open_session(std::move(client), connection->outbox->sender());
    asio::co_spawn(platform::main_loop::Executor{}, writer(connection), asio::detached);
    wait::Outbox::Sender sender = connection->outbox->sender();

    // The user's disconnect ends the reading side only: answers to requests already running are still written.
    std::weak_ptr<Connection> weak = connection;
    // The listener holds the connection weakly, so a session that outlives it does not keep the
    // descriptor open. The shutdown is posted to the main loop, where it makes a waiting `recv`
    // return 0 and so wakes the reader.
    opened.disconnect->listen([weak] {
        asio::post(platform::main_loop::Executor{}, [weak] {
            if (auto c = weak.lock()) ::shutdown(c->fd, SHUT_RD);
        });
    });

    std::string pending;
    std::vector<char> buffer(read_buffer_bytes);
    bool open = true;
    while (open && !opened.disconnect->fired()) {
        ssize_t n = co_await read_some(connection->fd, buffer);
        // Checked again because the disconnect may have come during the wait; bytes read in that
        // case are dropped.
        if (opened.disconnect->fired()) break;
        if (n <= 0) {
            // A last line without a newline still counts when the stream ends.
            if (!pending.empty()) co_await take_line(pending, bridge, opened.id, sender);
            break;
        }
        // What was pending holds no newline, so the search starts at the new bytes. With "ab"
        // pending and "c\nd" read, it starts at 2, finds the newline at 3, takes "abc", sets
        // `start` to 4 and leaves "d" pending.
        std::size_t scanned = pending.size();
        pending.append(buffer.data(), static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', scanned)) != std::string::npos; scanned = start) {
            bool going =
                co_await take_line(std::string_view(pending).substr(start, end - start), bridge, opened.id, sender);
            if (!going) {
                open = false;
                break;
            }
            start = end + 1;
        }
        pending.erase(0, start);
        // Only the unfinished remainder is measured, after every read, so the buffer never
        // outgrows the limit by more than one read of 8192 bytes.
        if (open && pending.size() > max_line_bytes) {
            log()->warn("agent bridge: a line of more than {} bytes; closing the connection", max_line_bytes);
            break;
        }
    }

    opened.disconnect->listen({});
    bridge->close_session(opened.id);
    // Gives up the reader's own sender; while it existed the writer could not finish.
    sender = {};
    std::shared_ptr<wait::Waitable> written = connection->writer_done;
    auto grace = wait::Clock::now() + writer_grace;
    // The wait ends early once the writer is done. If the 2 s run out, the writer still holds its
    // share of the connection, so the descriptor is not closed under it.
    co_await wait::until(written, grace);
}

// On the blocking pool: who is on the other end, then the connection's own task, or the refusal.
void admit(stream::socket socket, std::shared_ptr<bridge::Bridge> bridge) {
    // The kernel records these credentials itself, so they do not rest on anything the client
    // sends. Each early return below destroys `socket`, which closes the connection without an
    // answer.
    ucred credentials{};
    socklen_t length = sizeof credentials;
    bool have = ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
                length == sizeof credentials;
    if (!have || credentials.pid <= 0) {
        log()->warn("agent bridge: refused a connection without a peer process id");
        return;
    }
    if (credentials.uid != ::getuid()) {
        log()->warn("agent bridge: refused connection: a program of another user (uid {})", credentials.uid);
        return;
    }
    // A placeholder, replaced by `identify` or abandoned in the catch.
    Result<peer::ClientIdentity> identity = common::fail("");
    try {
        identity = peer::identify(static_cast<std::uint32_t>(credentials.pid));
    } catch (const std::exception& e) {
        log()->warn("agent bridge: peer check failed: {}", e.what());
        return;
    }
    if (!identity) {
        log()->warn("agent bridge: refused connection: {}", identity.error());
        return;
    }
    asio::error_code error;
    // The descriptor leaves asio here and belongs to `Connection` from the next statement on.
    int fd = socket.release(error);
    if (error) return;
    auto connection = std::make_shared<Connection>(fd);
    asio::co_spawn(platform::main_loop::Executor{}, serve(connection, std::move(bridge), std::move(*identity)),
                   asio::detached);
}

asio::awaitable<void> accept_loop(std::shared_ptr<stream::acceptor> acceptor, std::shared_ptr<bridge::Bridge> bridge) {
    for (;;) {
        asio::error_code error;
        stream::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            log()->error("agent bridge: not listening: {}", error.message());
            co_return;
        }
        // Identification reads /proc and may wait for a package look-up, so it runs elsewhere and
        // the next client is accepted meanwhile.
        platform::runtime::spawn_blocking(
            [socket = std::move(socket), bridge]() mutable { admit(std::move(socket), std::move(bridge)); });
    }
}

}  // namespace

void start(std::shared_ptr<bridge::Bridge> bridge, std::optional<fs::path> folder) {
    asio::post(platform::runtime::io(), [bridge = std::move(bridge), folder = std::move(folder)] {
        auto bound = bind_socket(folder);
        if (!bound) {
            log()->error("agent bridge: not listening: {}", bound.error());
            return;
        }
        // Shared with the accept loop's coroutine, which keeps the acceptor alive after this
        // handler returns.
        auto acceptor = std::make_shared<stream::acceptor>(std::move(*bound));
        asio::co_spawn(asio::make_strand(platform::runtime::io()), accept_loop(acceptor, bridge), asio::detached);
    });
}

}  // namespace agent::server
