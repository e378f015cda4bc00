#include "agent/server.h"

#include "common/agent_socket.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/runtime.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <pthread.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace agent::endpoint {

std::optional<std::filesystem::path> socket_dir() { return common::agent_socket::folder(std::getenv("HOME")); }

}  // namespace agent::endpoint

namespace agent::server {
namespace {

namespace fs = std::filesystem;
using common::json::Value;
using stream = asio::local::stream_protocol;
using Strand = asio::strand<asio::io_context::executor_type>;

std::shared_ptr<spdlog::logger> log() { return logging::target("agent::server"); }

constexpr std::size_t read_buffer_bytes = 8192;
constexpr auto writer_grace = std::chrono::seconds(2);

std::string system_error() { return std::strerror(errno); }

// Connections live on a few contexts of their own, each run by one thread and made for one (concurrency hint 1):
// a handler posted from that thread stays in its queue, so the hand-offs of a request (its task, its wake-ups,
// the writer) run one after another on the thread that made them. On the shared run time every such post woke
// another of its threads, and a tool call paid for several of those wake-ups. Connections are dealt out in turn,
// so a long line on one holds up only those that share its thread. Never destroyed: the guards keep them running.
constexpr std::size_t connection_threads = 2;

struct ConnectionContext {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
};

asio::io_context& connection_context() {
    static auto* contexts = [] {
        auto* all = new std::array<ConnectionContext, connection_threads>();
        for (auto& each : *all) {
            std::thread([context = &each.context] {
                pthread_setname_np(pthread_self(), "agent-io");
                context->run();
            }).detach();
        }
        return all;
    }();
    static std::atomic<std::size_t> next{0};
    return (*contexts)[next.fetch_add(1, std::memory_order_relaxed) % connection_threads].context;
}

// A live listener answers a connect at once; a leftover socket file refuses it. Non-blocking, so a listener whose
// backlog is full counts as live instead of holding up start-up.
Result<bool> someone_listens(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return common::fail(system_error());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int error = errno;
    ::close(fd);
    return rc == 0 || error == EAGAIN || error == EINPROGRESS;
}

Result<stream::acceptor> bind_socket(const std::optional<fs::path>& folder_given) {
    auto folder = folder_given ? folder_given : endpoint::socket_dir();
    if (!folder) return common::fail("no home folder");
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) return common::fail(ec.message());
    if (::chmod(folder->c_str(), 0700) != 0) return common::fail(system_error());

    auto path = *folder / common::agent_socket::file_name;
    if (path.native().size() >= sizeof(sockaddr_un::sun_path)) {
        return common::fail("the socket path " + path.string() + " is longer than a socket address holds");
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        auto live = TRY(someone_listens(path));
        if (live) return common::fail("another Tolvo instance is listening");
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return common::fail(system_error());
    }

    stream::acceptor acceptor(platform::runtime::io());
    asio::error_code error;
    acceptor.open(stream(), error);
    if (!error) acceptor.bind(stream::endpoint(path.string()), error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return common::fail(error.message());
    if (::chmod(path.c_str(), 0600) != 0) {
        std::string failure = system_error();
        acceptor.close(error);
        return common::fail(failure);
    }
    log()->info("agent bridge listening on {}", path.string());
    return acceptor;
}

struct Connection {
    // The socket was accepted onto one of the connection contexts; its strand is on the same one.
    explicit Connection(stream::socket s)
        : strand(asio::make_strand(static_cast<asio::io_context&>(s.get_executor().context()))), socket(std::move(s)) {}
    Strand strand;
    stream::socket socket;
    std::shared_ptr<wait::Outbox> outbox = wait::Outbox::make();
    std::shared_ptr<wait::Signal> writer_done = std::make_shared<wait::Signal>();
};

asio::awaitable<void> request(std::shared_ptr<bridge::Bridge> bridge, std::uint64_t session, Value message,
                              wait::Outbox::Sender sender) {
    auto answer = co_await handle(bridge, session, std::move(message));
    if (answer) sender.send(std::move(*answer));
}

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
        asio::error_code error;
        co_await asio::async_write(connection->socket, asio::buffer(text),
                                   asio::redirect_error(asio::use_awaitable, error));
        if (error) break;
    }
    connection->outbox->close();
    asio::error_code ignored;
    connection->socket.shutdown(stream::socket::shutdown_send, ignored);
    connection->writer_done->fire();
}

// One line, without its "\n" and a "\r" before it. False: the connection ends (the line is not UTF-8).
bool take_line(std::string_view line, const Strand& strand, std::shared_ptr<bridge::Bridge>& bridge,
               std::uint64_t session, const wait::Outbox::Sender& sender) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!common::valid_utf8(line)) return false;
    if (line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return true;
    auto value = common::json::parse(line);
    if (!value) {
        sender.send(mcp::error_response(nullptr, -32700, "Parse error"));
        return true;
    }
    asio::co_spawn(strand, request(bridge, session, std::move(*value), sender), asio::detached);
    return true;
}

asio::awaitable<void> serve(std::shared_ptr<Connection> connection, std::shared_ptr<bridge::Bridge> bridge,
                            peer::ClientIdentity client) {
    auto opened = bridge->open_session(std::move(client), connection->outbox->sender());
    asio::co_spawn(connection->strand, writer(connection), asio::detached);
    wait::Outbox::Sender sender = connection->outbox->sender();

    // The user's disconnect ends the reading side only: answers to requests already running are still written.
    std::weak_ptr<Connection> weak = connection;
    opened.disconnect->listen([weak] {
        if (auto c = weak.lock()) {
            asio::post(c->strand, [c] {
                asio::error_code ignored;
                c->socket.shutdown(stream::socket::shutdown_receive, ignored);
            });
        }
    });

    std::string pending;
    std::vector<char> buffer(read_buffer_bytes);
    bool open = true;
    while (open && !opened.disconnect->fired()) {
        asio::error_code error;
        std::size_t n = co_await connection->socket.async_read_some(asio::buffer(buffer),
                                                                    asio::redirect_error(asio::use_awaitable, error));
        if (opened.disconnect->fired()) break;
        if (error || n == 0) {
            if (!pending.empty()) take_line(pending, connection->strand, bridge, opened.id, sender);
            break;
        }
        std::size_t scanned = pending.size();
        pending.append(buffer.data(), n);
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', scanned)) != std::string::npos; scanned = start) {
            if (!take_line(std::string_view(pending).substr(start, end - start), connection->strand, bridge, opened.id,
                           sender)) {
                open = false;
                break;
            }
            start = end + 1;
        }
        pending.erase(0, start);
        if (open && pending.size() > max_line_bytes) {
            log()->warn("agent bridge: a line of more than {} bytes; closing the connection", max_line_bytes);
            break;
        }
    }

    opened.disconnect->listen({});
    bridge->close_session(opened.id);
    sender = {};
    std::shared_ptr<wait::Waitable> written = connection->writer_done;
    auto grace = wait::Clock::now() + writer_grace;
    co_await wait::until(written, grace);
}

// On the blocking pool: who is on the other end, then the connection's own task, or the refusal.
void admit(stream::socket socket, std::shared_ptr<bridge::Bridge> bridge) {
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
    auto connection = std::make_shared<Connection>(std::move(socket));
    asio::co_spawn(connection->strand, serve(connection, std::move(bridge), std::move(*identity)), asio::detached);
}

asio::awaitable<void> accept_loop(std::shared_ptr<stream::acceptor> acceptor, std::shared_ptr<bridge::Bridge> bridge) {
    for (;;) {
        asio::error_code error;
        stream::socket socket =
            co_await acceptor->async_accept(connection_context(), asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            log()->error("agent bridge: not listening: {}", error.message());
            co_return;
        }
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
        auto acceptor = std::make_shared<stream::acceptor>(std::move(*bound));
        asio::co_spawn(asio::make_strand(platform::runtime::io()), accept_loop(acceptor, bridge), asio::detached);
    });
}

}  // namespace agent::server
