// script_server.cpp — the scripted server of script_server.h on POSIX sockets and OpenSSL memory buffers.
//
// A Peer talks through a stack of transports: the socket at the bottom, then one TLS layer per start_tls. A TLS
// layer is blocking and single-threaded, like the script: it moves records between OpenSSL's buffers and the layer
// below whenever OpenSSL asks.
#include "script_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace testing_support {

// Runs a caller's script against each accepted loopback connection, on a thread and with a Peer of
// its own. Reads go to the topmost transport; bytes that arrive beyond what the script asked for
// wait in the Peer's buffer, which its read methods use first and which a TLS start hands to the
// new layer. The HTTP helpers are built on those same reads and writes. Descriptors belong to the
// server, not to the Peer or its transports: they stay open until the destructor has stopped the
// accept thread, shut the sockets down and joined the sessions.
class Transport {
public:
    virtual ~Transport() = default;
    // Bytes read, 0 at the end, negative on a failure.
    virtual long read(char* into, std::size_t size) = 0;
    virtual bool write(const char* from, std::size_t size) = 0;
    virtual void shutdown_write() = 0;
};

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char matters: tolower is undefined for the negative values a plain char
    // can hold.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

class SocketTransport : public Transport {
public:
    explicit SocketTransport(int fd) : fd_(fd) {}
    long read(char* into, std::size_t size) override { return ::recv(fd_, into, size, 0); }
    bool write(const char* from, std::size_t size) override {
        while (size > 0) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
            // a closed connection into an error return instead of a SIGPIPE that would end the
            // test program.
            long n = ::send(fd_, from, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            from += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    void shutdown_write() override { ::shutdown(fd_, SHUT_WR); }

private:
    int fd_;
};

class TlsTransport : public Transport {
public:
    // `below` is kept by reference and must outlive this layer. `early` holds bytes already read
    // from it, which are the start of the client's handshake.
    TlsTransport(const TlsIdentity& identity, Transport& below, std::string early)
        : below_(below), early_(std::move(early)) {
        context_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context_, identity.cert.get());
        SSL_CTX_use_PrivateKey(context_, identity.key.get());
        ssl_ = SSL_new(context_);
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        // An empty input buffer now means "try again" rather than the end, so OpenSSL reports
        // WANT_READ and drive() knows to fetch more.
        BIO_set_mem_eof_return(in_, -1);
        // The SSL object takes ownership of both buffers here, so the destructor frees only it and
        // the context.
        SSL_set_bio(ssl_, in_, out_);
        SSL_set_accept_state(ssl_);
        if (!early_.empty()) BIO_write(in_, early_.data(), static_cast<int>(early_.size()));
    }
    ~TlsTransport() override {
        SSL_free(ssl_);
        SSL_CTX_free(context_);
    }

    bool handshake() {
        return drive([&] { return SSL_do_handshake(ssl_); }) == 1;
    }
    long read(char* into, std::size_t size) override {
        int n = drive([&] { return SSL_read(ssl_, into, static_cast<int>(size)); });
        if (n > 0) return n;
        // Only a close notification from the client counts as a proper end (0). A connection cut
        // off without one gives -1.
        return SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    bool write(const char* from, std::size_t size) override {
        // Zero bytes are a success here, since SSL_write would return 0 for them and that would
        // read as a failure.
        if (size == 0) return true;
        return drive([&] { return SSL_write(ssl_, from, static_cast<int>(size)); }) > 0;
    }
    void shutdown_write() override {
        // This only puts the close notification in the output buffer; flush() must send it before
        // the layer below ends its write side. With nested layers each one repeats this, down to
        // the socket.
        SSL_shutdown(ssl_);
        flush();
        below_.shutdown_write();
    }

private:
    // Runs `step` until it no longer wants input, moving output down and input up.
    template <class Step>
    int drive(Step step) {
        for (;;) {
            // SSL_get_error also looks at the thread's error queue, so a stale entry there could
            // make a plain WANT_READ look like a failure.
            ERR_clear_error();
            int rc = step();
            // Output goes down before any blocking read: the client may be waiting for this very
            // handshake data, and both sides would then wait forever.
            bool flushed = flush();
            if (rc > 0) return flushed ? rc : -1;
            if (SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ) return rc;
            char piece[16384];
            long n = below_.read(piece, sizeof piece);
            if (n < 0) return -1;
            if (n == 0) {
                // The layer below has ended, so an empty buffer now means the end. The next step
                // fails with something other than WANT_READ, and the loop finishes.
                BIO_set_mem_eof_return(in_, 0);
            } else {
                BIO_write(in_, piece, static_cast<int>(n));
            }
        }
    }
    bool flush() {
        char piece[16384];
        for (int n; (n = BIO_read(out_, piece, sizeof piece)) > 0;) {
            if (!below_.write(piece, static_cast<std::size_t>(n))) return false;
        }
        return true;
    }

    Transport& below_;
    std::string early_;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
};

}  // namespace

std::vector<std::string> HttpRequest::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
        if (lower(n) == lower(name)) out.push_back(v);
    }
    return out;
}

std::optional<std::string> HttpRequest::value(std::string_view name) const {
    auto all = values(name);
    // An absent header gives nullopt, while a present but empty one gives an empty string. Among
    // duplicates the first one sent wins.
    if (all.empty()) return std::nullopt;
    return all.front();
}

Peer::Peer(int fd) : fd_(fd) { layers_.push_back(std::make_unique<SocketTransport>(fd)); }
Peer::~Peer() = default;

std::string Peer::read_some() {
    // Read-ahead bytes are handed out alone, without touching the transport, so this call cannot
    // block while some are left.
    if (!buffer_.empty()) return std::exchange(buffer_, {});
    char piece[65536];
    long n = layers_.back()->read(piece, sizeof piece);
    return n > 0 ? std::string(piece, static_cast<std::size_t>(n)) : std::string();
}

std::string Peer::read_until(std::string_view until) {
    std::size_t scanned = 0;
    for (;;) {
        auto at = buffer_.find(until, scanned);
        if (at != std::string::npos) {
            std::string out = buffer_.substr(0, at + until.size());
            buffer_.erase(0, at + until.size());
            return out;
        }
        // The marker may be split between two reads, so the next search steps back by its length
        // less one. With 10 bytes buffered and a 4-byte marker it resumes at 7, rechecking the
        // last 3 bytes.
        scanned = buffer_.size() >= until.size() ? buffer_.size() - until.size() + 1 : 0;
        char piece[65536];
        long n = layers_.back()->read(piece, sizeof piece);
        if (n <= 0) return std::exchange(buffer_, {});
        buffer_.append(piece, static_cast<std::size_t>(n));
    }
}

std::string Peer::read_exactly(std::size_t count) {
    while (buffer_.size() < count) {
        char piece[65536];
        long n = layers_.back()->read(piece, sizeof piece);
        if (n <= 0) break;
        buffer_.append(piece, static_cast<std::size_t>(n));
    }
    // Shorter than `count` when the connection ended first; any surplus stays buffered for the
    // next read.
    std::string out = buffer_.substr(0, count);
    buffer_.erase(0, out.size());
    return out;
}

bool Peer::write(std::string_view bytes) { return layers_.back()->write(bytes.data(), bytes.size()); }

bool Peer::start_tls(const TlsIdentity& identity) {
    // Bytes read past a STARTTLS command may already be the client's first TLS records, so they
    // move into the layer. The reference to the layer below survives growth of the vector, which
    // holds pointers.
    auto layer = std::make_unique<TlsTransport>(identity, *layers_.back(), std::exchange(buffer_, {}));
    bool shaken = layer->handshake();
    // The layer stays on the stack even after a failed handshake, so later reads and writes go
    // through it.
    layers_.push_back(std::move(layer));
    return shaken;
}

void Peer::shutdown_write() { layers_.back()->shutdown_write(); }

bool Peer::wait_closed(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Recomputed each round, so a client that keeps sending cannot stretch the wait beyond the
        // limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char piece[4096];
        // Reads the socket directly, beneath any TLS, and throws the bytes away; they are lost to
        // later reads.
        long n = ::recv(fd_, piece, sizeof piece, 0);
        if (n <= 0) return true;  // the end, or a reset
    }
}

std::optional<HttpRequest> Peer::read_request() {
    std::string head = read_until("\r\n\r\n");
    if (!head.ends_with("\r\n\r\n")) return std::nullopt;
    HttpRequest request;
    std::size_t line_end = head.find("\r\n");
    std::string_view line(head.data(), line_end);
    auto first = line.find(' ');
    auto second = line.find(' ', first + 1);
    request.method = std::string(line.substr(0, first));
    request.target = std::string(line.substr(first + 1, second - first - 1));
    // Stops at the blank line that ends the head. For "GET / HTTP/1.1", "A: b" and the blank line,
    // the head has 24 bytes: `at` starts at 16, moves to 22, and 22 + 2 is no longer below 24.
    for (std::size_t at = line_end + 2; at + 2 < head.size();) {
        std::size_t end = head.find("\r\n", at);
        std::string_view header(head.data() + at, end - at);
        auto colon = header.find(':');
        std::string_view value = header.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        request.headers.emplace_back(std::string(header.substr(0, colon)), std::string(value));
        at = end + 2;
    }
    if (auto length = request.value("content-length")) request.body = read_exactly(std::stoul(*length));
    return request;
}

bool Peer::respond(int status, const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
    bool has_length = false;
    for (const auto& [name, value] : headers) {
        out += name + ": " + value + "\r\n";
        // A length given by the script is sent as it stands, even when it disagrees with the body.
        has_length = has_length || lower(name) == "content-length";
    }
    if (!has_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return write(out);
}

ScriptServer::ScriptServer(Script script, int backlog) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at zero, so the system picks a free one, and getsockname below finds out
    // which.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, backlog) != 0) {
        throw std::runtime_error(std::string("the script server cannot listen: ") + std::strerror(errno));
    }
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Started last, because the loop uses the listener at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptServer::~ScriptServer() {
    stopping_ = true;
    // Once the accept thread is joined, no more sessions or descriptors can be added, so the lists
    // below are complete.
    acceptor_.join();
    {
        std::lock_guard guard(lock_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& session : sessions_) session.join();
    // Closed only after the joins: a number freed earlier could be reused for another connection
    // while a session still used it.
    for (int fd : open_) ::close(fd);
    ::close(listener_);
}

std::string ScriptServer::url(std::string_view path, std::string_view scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void ScriptServer::stop_accepting() { accepting_ = false; }

void ScriptServer::accept_loop() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        // The 20 ms limit lets the loop notice stopping_ soon even when nobody connects.
        if (!accepting_ || ::poll(&p, 1, 20) <= 0) {
            if (!accepting_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++accepted_;
        std::lock_guard guard(lock_);
        open_.push_back(fd);
        sessions_.emplace_back([this, fd] {
            Peer peer(fd);
            // Sessions share this one script object and may run it at the same time, so state it
            // captures needs its own synchronisation.
            script_(peer);
            ::shutdown(fd, SHUT_RDWR);
        });
    }
}

}  // namespace testing_support
