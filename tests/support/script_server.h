// script_server.h — a TCP server on 127.0.0.1 whose every connection follows a script, for tests and benchmarks
// of the shell's network clients (HTTP, mail sockets, TLS).
//
// Each accepted connection runs the script on a thread of its own with a Peer: blocking reads and writes, HTTP
// request reading, and TLS as the server, started at any point (implicit TLS, STARTTLS) and nestable (TLS inside
// TLS). Certificates are the test support's TlsIdentity, trusted by a client only through its extra CA file. The
// destructor ends every connection (a script blocked in a read sees the end) and joins every thread. The listen
// backlog can be made tiny so that a connection attempt beyond it is never answered. Not for the product.
#pragma once

#include "tls_identity.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

class Transport;

// One HTTP request as the server read it.
struct HttpRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
    std::string body;

    // Every value of the header of that name, compared without regard to case.
    std::vector<std::string> values(std::string_view name) const;
    std::optional<std::string> value(std::string_view name) const;
};

class Peer {
public:
    explicit Peer(int fd);
    ~Peer();

    // Up to and including `until`; whatever came before the end when the connection ended first.
    std::string read_until(std::string_view until);
    std::string read_exactly(std::size_t count);
    // What one read gives; "" at the end.
    std::string read_some();
    bool write(std::string_view bytes);
    // Carries on in TLS as the server; false when the handshake failed. A second call nests a second layer.
    bool start_tls(const TlsIdentity& identity);
    // The write side ends (TLS: the close notification, then the TCP write side).
    void shutdown_write();
    // Waits until the client ends the connection or resets it; false when it is still open after `limit`.
    bool wait_closed(std::chrono::milliseconds limit);

    // The next request (Content-Length bodies only); none once the connection has ended.
    std::optional<HttpRequest> read_request();
    // A whole response: the status line, the headers given, Content-Length unless the headers name one, the body.
    bool respond(int status, const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body);

private:
    int fd_;
    std::vector<std::unique_ptr<Transport>> layers_;  // layers_.back() is what the script talks to
    std::string buffer_;                              // read ahead, not yet handed out
};

class ScriptServer {
public:
    using Script = std::function<void(Peer&)>;

    explicit ScriptServer(Script script, int backlog = 64);
    ~ScriptServer();
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" (or another scheme) followed by `path`.
    std::string url(std::string_view path = "", std::string_view scheme = "http") const;
    int accepted() const { return accepted_; }
    // Stops taking connections: later attempts wait in the backlog, unanswered.
    void stop_accepting();

private:
    void accept_loop();

    Script script_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<bool> accepting_{true};
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<int> open_;
    std::vector<std::thread> sessions_;
};

}  // namespace testing_support
