// net_socket.h — numbered TCP sockets for the page's mail protocols: connect (plain or implicit TLS), read, write,
// STARTTLS and close. The bytes are the page's; nothing here reads them.
//
// NetSockets holds the open sockets by id: "s1", "s2", ... in the order connections succeeded (a failed connect
// uses up no number), never reused within a process. At most 32 are open; the registry's mutex is held for one
// look-up, count, insertion or removal, never across I/O, so concurrent connects are each checked against the count
// before any of them is inserted. Resolving and connecting share one deadline (30 seconds unless the constructor
// says otherwise); Nagle's algorithm is off on every socket.
//
// A Connection has a reader lock over its read half and a writer lock over its write half, both fair: a read and
// a write proceed together, two reads (or two writes) one after the other in the order they came. STARTTLS takes
// the reader lock, then the writer lock, joins the halves and wraps them in TLS; a failed upgrade leaves both halves
// gone, so the socket is broken ("connection closed") until it is closed. Close takes only the writer lock, after
// the socket left the registry, and shuts the write side down; a read still waiting keeps the socket until its peer
// ends it. No failure removes a socket. When the page that knew the ids goes (`close_all`), every socket is shut
// and closed at once.
//
// Commands run on the run time; each socket's work runs on its own strand. Made only as a shared object.
#pragma once

#include "common/json.h"
#include "ipc/answer.h"
#include "ipc/frame.h"
#include "services/async_lock.h"
#include "services/stream.h"
#include "services/tls.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

namespace net_socket {

using Answered = std::function<void(Result<ipc::Answer>)>;

inline constexpr std::size_t max_sockets = 32;
inline constexpr std::size_t read_size = 65536;

struct ConnectRequest {
    std::string host;
    std::uint16_t port = 0;
    bool tls = false;
};

struct Connection {
    explicit Connection(Strand s) : strand(std::move(s)) {}
    Strand strand;
    std::string host;
    const std::shared_ptr<services::AsyncLock> reader = services::AsyncLock::make();
    std::shared_ptr<Stream> read_half;  // under `reader`; none once STARTTLS failed
    const std::shared_ptr<services::AsyncLock> writer = services::AsyncLock::make();
    std::shared_ptr<Stream> write_half;  // under `writer`; none once closed or STARTTLS failed
};

struct SocketOptions {
    std::chrono::milliseconds connect_deadline{std::chrono::seconds(30)};
    // The test program's own CA, trusted beside the system's store; empty in the product.
    std::filesystem::path extra_ca_file;
};

class NetSockets : public std::enable_shared_from_this<NetSockets> {
public:
    explicit NetSockets(SocketOptions options = {}) : options_(std::move(options)) {}

    // The registered connection, or "connection closed".
    Result<std::shared_ptr<Connection>> get(const std::string& id) const;
    // The process's TLS connector, made on first use; a failure stays.
    Result<std::shared_ptr<Connector>> connector();
    // TLS over `below` for `host`: "invalid dns name", the connector's failure, or "TLS with {} failed: {}".
    // On the socket's strand.
    void wrap_tls(const std::string& host, std::shared_ptr<Stream> below,
                  std::function<void(Result<std::shared_ptr<Stream>>)> done);

    // The five commands; `answered` is called exactly once, on any thread.
    void connect(ConnectRequest request, Answered answered);
    void read(const std::string& id, Answered answered);
    void write(ipc::Frame frame, Answered answered);
    void starttls(const std::string& id, Answered answered);
    void close(const std::string& id, Answered answered);

    // Shuts and closes every socket and forgets them all.
    void close_all();
    std::size_t size() const;

private:
    void finish_connect(const ConnectRequest& request, std::shared_ptr<Stream> stream, Answered answered);

    SocketOptions options_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Connection>> connections_;
    std::atomic<std::uint64_t> next_id_{0};
    std::once_flag made_;
    std::optional<Result<std::shared_ptr<Connector>>> connector_;
};

}  // namespace net_socket

// The argument "request" of net_socket_connect, read strictly: {host, port, tls} all required, or [host, port,
// tls]; a port outside 0 to 65,535 is refused with the reader's text.
template <>
struct common::json::detail::Decoder<net_socket::ConnectRequest> {
    static Result<net_socket::ConnectRequest> decode(const Value& value);
};
