// server.cpp — the relay server of server.h on one Asio io_context.
//
// Each connection has two coroutines: the reader (TLS handshake, the upgrade head, then frames) and the writer,
// which empties the connection's queue in batches. Forwarding only ever appends to a receiver's queue, so no
// connection waits for another. A connection ends in one of two ways: at once (the client went, a write failed, a
// limit ran out), or after an answer: close_with() queues the ERROR frame or HTTP refusal in place of whatever
// was waiting, the writer sends it and half-closes, and the reader keeps reading and discarding so that unread
// client bytes do not make the kernel reset the connection before the client has read the answer; `linger`
// bounds that. A connection leaves the id table the moment it starts to end, so nothing more is routed to it.
#include "relay/server.h"

#include "common/log.h"
#include "peer/relay_wire.h"

#include <sodium.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <charconv>
#include <deque>
#include <map>
#include <set>

namespace relay {
namespace {

namespace wire = zelk::relay;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using wire::Id;
using wire::Type;

// Where the server answers the upgrade: the relay URL's path is "/" and the client asks for "{path}relay".
constexpr std::string_view relay_path = "/relay";
// How much of the queue one write takes; a TLS record is at most 16 KiB, so this is several records per write.
constexpr std::size_t batch_bytes = 256u << 10;
constexpr std::size_t read_bytes = 64u << 10;
// A sender's memory of the GONE frames it got, pruned past this many destinations.
constexpr std::size_t gone_memory = 1024;
// Probe buckets kept; past this, buckets that have refilled are forgotten, and a new source is not answered
// while all of them are busy.
constexpr std::size_t probe_sources = 16384;

std::shared_ptr<spdlog::logger> logger() {
    static auto logger = logging::target("zelk_relay");
    return logger;
}

std::string short_id(const Id& id) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 5; ++i) {
        out += digits[id[i] >> 4];
        out += digits[id[i] & 15];
    }
    return out;
}

// "1.2.3.4:5" or "[::1]:5"; an IPv4 client of a dual-stack socket is shown as IPv4.
std::string address_text(asio::ip::address address, std::uint16_t port) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(port);
    return address.to_string() + ":" + std::to_string(port);
}

}  // namespace

struct Connection;

struct Server::Impl {
    explicit Impl(Options o) : options(o) {}

    // First: destroyed last, so the handlers it still holds go while everything they touch is there.
    asio::io_context io{1};
    Options options;
    Stats stats;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    udp::socket probe{io};
    asio::steady_timer ticker{io};
    std::atomic<std::uint16_t> port{0};

    std::set<std::shared_ptr<Connection>> connections;
    std::map<Id, std::shared_ptr<Connection>> logged_in;

    struct Bucket {
        double tokens;
        Clock::time_point at;
    };
    std::map<asio::ip::address, Bucket> buckets;

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> probe_loop();
    asio::awaitable<void> tick_loop();
    void answer_probe(std::string_view datagram, const udp::endpoint& from);
};

struct Connection : std::enable_shared_from_this<Connection> {
    Connection(Server::Impl& s, tcp::socket socket)
        : server(s), tls(std::move(socket), s.tls), wake(s.io), opened(Clock::now()), heard(opened), progress(opened) {
        asio::error_code ec;
        auto remote = tls.lowest_layer().remote_endpoint(ec);
        if (!ec) peer = address_text(remote.address(), remote.port());
    }

    Server::Impl& server;
    asio::ssl::stream<tcp::socket> tls;
    asio::steady_timer wake;  // the writer sleeps on it while the queue is empty
    std::string peer;         // the observed TCP address
    Clock::time_point opened, heard, progress, linger_until;

    std::deque<std::string> queue;
    std::size_t queued_bytes = 0;
    bool writing = false;
    bool closing = false;  // an answer is on its way, then the connection ends
    bool closed = false;

    bool upgraded = false;
    wire::Nonce nonce{};
    std::optional<Id> id;
    wire::FrameReader reader;
    std::map<Id, Clock::time_point> gone_sent;

    asio::awaitable<void> read_loop();
    asio::awaitable<void> write_loop();

    // Queues frame bytes; a capped push that would overfill the queue is dropped (false).
    bool push(std::string bytes, bool capped);
    // Ends the connection after `answer` (an ERROR frame or an HTTP refusal) has gone out; only once the writer
    // runs, after the handshake.
    void close_with(std::string answer);
    void close_error(std::string_view reason) { close_with(wire::encode(Type::error, reason)); }
    void close_now();
    void leave_table(std::string_view why);

    // One whole frame from the client; a fault closes the connection with its ERROR.
    void handle(wire::FrameView frame);
    void handle_login(std::string_view payload);
    void handle_send(std::string_view payload);
};

bool Connection::push(std::string bytes, bool capped) {
    if (closing) return false;
    if (capped &&
        (queue.size() >= server.options.queue_frames || queued_bytes + bytes.size() > server.options.queue_bytes)) {
        return false;
    }
    if (queue.empty() && !writing) progress = Clock::now();
    queued_bytes += bytes.size();
    queue.push_back(std::move(bytes));
    wake.cancel();
    return true;
}

void Connection::close_with(std::string answer) {
    if (closing) return;
    leave_table("closed by the relay");
    queue.clear();
    queued_bytes = answer.size();
    queue.push_back(std::move(answer));
    closing = true;
    linger_until = Clock::now() + server.options.linger;
    wake.cancel();
}

void Connection::close_now() {
    if (closed) return;
    leave_table("gone");
    closed = closing = true;
    asio::error_code ignored;
    tls.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    tls.lowest_layer().close(ignored);
    wake.cancel();
    server.connections.erase(shared_from_this());
}

void Connection::leave_table(std::string_view why) {
    if (!id) return;
    auto it = server.logged_in.find(*id);
    if (it == server.logged_in.end() || it->second.get() != this) return;
    server.logged_in.erase(it);
    logger()->info("zelk-relay: logout {} ({})", short_id(*id), why);
}

asio::awaitable<void> Connection::write_loop() {
    auto self = shared_from_this();
    asio::error_code ec;
    std::string batch;
    while (!closed) {
        if (queue.empty()) {
            if (closing) break;
            wake.expires_at(Clock::time_point::max());
            co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        batch.clear();
        while (!queue.empty() && batch.size() < batch_bytes) {
            batch += queue.front();
            queued_bytes -= queue.front().size();
            queue.pop_front();
        }
        writing = true;
        co_await asio::async_write(tls, asio::buffer(batch), asio::redirect_error(asio::use_awaitable, ec));
        writing = false;
        if (ec) {
            close_now();
            co_return;
        }
        progress = Clock::now();
    }
    if (!closed) {
        // The answer is out: half-close, and let the reader discard what the client still sends until it closes.
        tls.lowest_layer().shutdown(tcp::socket::shutdown_send, ec);
    }
}

// g++ 12 inlines asio's recycling frame allocator into this coroutine and then takes its matching operator delete
// for a mismatched one; the frame is allocated and freed by the same promise type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> Connection::read_loop() {
    auto self = shared_from_this();
    asio::error_code ec;
    co_await tls.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        close_now();
        co_return;
    }
    heard = Clock::now();
    asio::co_spawn(
        server.io, [self] { return self->write_loop(); }, asio::detached);

    std::array<char, read_bytes> buffer;
    std::string head;
    while (!closed) {
        auto n = co_await tls.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        heard = Clock::now();
        if (closing) continue;
        std::string_view bytes(buffer.data(), n);
        if (!upgraded) {
            head.append(bytes);
            auto end = wire::head_end(head);
            if (!end && head.size() <= wire::max_upgrade_head) continue;
            if (!end || *end > wire::max_upgrade_head) {
                close_with(wire::refusal(431));
                continue;
            }
            auto status = wire::judge_upgrade_request(std::string_view(head).substr(0, *end), relay_path);
            if (status != 101) {
                close_with(wire::refusal(status));
                continue;
            }
            upgraded = true;
            randombytes_buf(nonce.data(), nonce.size());
            push(wire::upgrade_response() +
                     wire::encode(Type::challenge,
                                  std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size())),
                 false);
            bytes = std::string_view(head).substr(*end);
        }
        reader.feed(bytes);
        head = std::string();
        while (!closing) {
            auto next = reader.next_view();
            if (!next) {
                close_error(next.error());
                break;
            }
            if (!*next) break;
            handle(**next);
        }
    }
    close_now();
}
#pragma GCC diagnostic pop

void Connection::handle(wire::FrameView frame) {
    switch (frame.type) {
        case Type::ping:
            if (frame.payload.size() != wire::ping_bytes) return close_error("bad ping");
            push(wire::encode(Type::pong, frame.payload), true);
            return;
        case Type::pong: return;
        case Type::login: return handle_login(frame.payload);
        case Type::send:
            if (!id) return close_error("login first");
            return handle_send(frame.payload);
        default: return close_error(id ? "unexpected frame" : "login first");
    }
}

void Connection::handle_login(std::string_view payload) {
    if (id) return close_error("already logged in");
    auto login = wire::read_login(payload);
    if (!login) return close_error(login.error());
    if (!wire::login_valid(nonce, *login)) return close_error("bad signature");
    id = login->id;
    auto self = shared_from_this();
    auto [slot, fresh] = server.logged_in.try_emplace(*id, self);
    std::shared_ptr<Connection> older;
    if (!fresh) {
        older = std::move(slot->second);
        slot->second = self;
    }
    ++server.stats.logins;
    if (older) {
        logger()->info("zelk-relay: login {} (replaces its older connection)", short_id(*id));
        older->close_error("logged in elsewhere");
    } else {
        logger()->info("zelk-relay: login {}", short_id(*id));
    }
    logger()->debug("zelk-relay: {} from {}", short_id(*id), peer);
    push(wire::encode(Type::welcome, peer), false);
}

void Connection::handle_send(std::string_view payload) {
    auto send = wire::read_addressed(payload);
    if (!send) return close_error(send.error());
    auto to = server.logged_in.find(send->id);
    if (to == server.logged_in.end()) {
        // At most one GONE per destination per second; a sender that names more than gone_memory absent ids within
        // a second gets no GONE for the rest.
        auto now = Clock::now();
        auto at = gone_sent.find(send->id);
        if (at != gone_sent.end() && now - at->second < std::chrono::seconds(1)) return;
        if (at == gone_sent.end()) {
            if (gone_sent.size() >= gone_memory) {
                std::erase_if(gone_sent, [&](const auto& e) { return now - e.second >= std::chrono::seconds(1); });
            }
            if (gone_sent.size() >= gone_memory) return;
            at = gone_sent.emplace(send->id, now).first;
        }
        at->second = now;
        push(wire::encode(Type::gone, std::string_view(reinterpret_cast<const char*>(send->id.data()), 32)), true);
        return;
    }
    std::string recv;
    recv.reserve(wire::head_bytes + wire::id_bytes + send->datagram.size());
    wire::append_addressed(recv, Type::recv, *id, send->datagram);
    if (to->second->push(std::move(recv), true)) {
        ++server.stats.forwarded;
    } else {
        ++server.stats.dropped;
    }
}

asio::awaitable<void> Server::Impl::accept_loop() {
    asio::error_code ec;
    asio::steady_timer pause(io);
    while (acceptor.is_open()) {
        tcp::socket socket(io);
        co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors or the like: wait a little instead of spinning on the same failure.
            logger()->warn("zelk-relay: accept failed: {}", ec.message());
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        auto connection = std::make_shared<Connection>(*this, std::move(socket));
        connections.insert(connection);
        asio::co_spawn(
            io, [connection] { return connection->read_loop(); }, asio::detached);
    }
}

asio::awaitable<void> Server::Impl::probe_loop() {
    std::array<char, 2048> buffer;
    udp::endpoint from;
    asio::error_code ec;
    while (probe.is_open()) {
        auto n = co_await probe.async_receive_from(asio::buffer(buffer), from,
                                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;  // an ICMP error of an earlier answer, for one
        answer_probe(std::string_view(buffer.data(), n), from);
    }
}

void Server::Impl::answer_probe(std::string_view datagram, const udp::endpoint& from) {
    auto token = wire::read_probe_request(datagram);
    if (!token) return;
    auto now = Clock::now();
    auto source = from.address();
    auto it = buckets.find(source);
    if (it == buckets.end()) {
        if (buckets.size() >= probe_sources) {
            std::erase_if(buckets, [&](auto& e) {
                return e.second.tokens +
                           std::chrono::duration<double>(now - e.second.at).count() * options.probe_rate >=
                       options.probe_rate;
            });
        }
        if (buckets.size() >= probe_sources) {
            ++stats.probes_limited;
            return;
        }
        it = buckets.emplace(source, Bucket{options.probe_rate, now}).first;
    }
    auto& bucket = it->second;
    bucket.tokens =
        std::min(options.probe_rate,
                 bucket.tokens + std::chrono::duration<double>(now - bucket.at).count() * options.probe_rate);
    bucket.at = now;
    if (bucket.tokens < 1) {
        ++stats.probes_limited;
        return;
    }
    bucket.tokens -= 1;
    auto answer = wire::probe_answer(*token, address_text(source, from.port()));
    asio::error_code ec;
    probe.send_to(asio::buffer(answer), from, 0, ec);  // non-blocking: a full socket buffer drops the answer
    if (!ec) ++stats.probes_answered;
}

asio::awaitable<void> Server::Impl::tick_loop() {
    asio::error_code ec;
    while (acceptor.is_open()) {
        ticker.expires_after(options.tick);
        co_await ticker.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        auto now = Clock::now();
        std::vector<std::shared_ptr<Connection>> ended;
        for (const auto& c : connections) {
            if (c->closing && now >= c->linger_until) {
                ended.push_back(c);
            } else if (c->closing) {
            } else if (!c->id && now - c->opened >= options.login_limit) {
                if (c->upgraded) {
                    c->close_error("login timeout");
                } else {
                    ended.push_back(c);
                }
            } else if (now - c->heard >= options.silence_limit) {
                ended.push_back(c);
            } else if ((c->writing || !c->queue.empty()) && now - c->progress >= options.drain_limit) {
                logger()->debug("zelk-relay: a connection has not drained for {} ms", options.drain_limit.count());
                ended.push_back(c);
            }
        }
        for (auto& c : ended) c->close_now();
    }
}

Result<ListenAddress> parse_listen(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return common::fail("--listen wants ADDR:PORT, not " + std::string(text));
    auto host = text.substr(0, colon);
    auto port_text = text.substr(colon + 1);
    if (host.starts_with('[') && host.ends_with(']')) {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return common::fail("An IPv6 address in --listen goes in brackets: " + std::string(text));
    }
    unsigned port = 0;
    auto [end, problem] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (problem != std::errc() || end != port_text.data() + port_text.size() || port > 65535 || port_text.empty()) {
        return common::fail("Not a port number in --listen: " + std::string(text));
    }
    asio::error_code ec;
    asio::ip::make_address(std::string(host), ec);
    if (ec) return common::fail("Not an IP address in --listen: " + std::string(text));
    return ListenAddress{std::string(host), static_cast<std::uint16_t>(port)};
}

Server::Server(Options options) : impl_(std::make_unique<Impl>(options)) {}

Server::~Server() = default;

Result<void> Server::listen(const ListenAddress& where, const std::filesystem::path& cert,
                            const std::filesystem::path& key) {
    auto& s = *impl_;
    asio::error_code ec;
    s.tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                      ec);
    s.tls.use_certificate_chain_file(cert.string(), ec);
    if (ec) return common::fail("Could not load the certificate " + cert.string() + ": " + ec.message());
    s.tls.use_private_key_file(key.string(), asio::ssl::context::pem, ec);
    if (ec) return common::fail("Could not load the key " + key.string() + ": " + ec.message());
    if (SSL_CTX_check_private_key(s.tls.native_handle()) != 1) {
        return common::fail("The key " + key.string() + " does not belong to the certificate " + cert.string());
    }

    auto address = asio::ip::make_address(where.address, ec);
    if (ec) return common::fail("Not an IP address: " + where.address);
    // With port 0 the TCP port the system picks may be taken for UDP: a few more picks, then give up.
    for (int attempt = 0;; ++attempt) {
        s.acceptor = tcp::acceptor(s.io);
        s.probe = udp::socket(s.io);
        tcp::endpoint endpoint(address, where.port);
        s.acceptor.open(endpoint.protocol(), ec);
        if (!ec && address.is_v6()) s.acceptor.set_option(asio::ip::v6_only(false), ec);
        if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) s.acceptor.bind(endpoint, ec);
        if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec)
            return common::fail("Could not listen on TCP " + address_text(address, where.port) + ": " + ec.message());
        auto port = s.acceptor.local_endpoint().port();
        udp::endpoint probe_at(address, port);
        s.probe.open(probe_at.protocol(), ec);
        if (!ec && address.is_v6()) s.probe.set_option(asio::ip::v6_only(false), ec);
        if (!ec) s.probe.bind(probe_at, ec);
        if (!ec) s.probe.non_blocking(true, ec);
        if (!ec) {
            s.port = port;
            break;
        }
        if (where.port != 0 || attempt == 8) {
            return common::fail("Could not bind UDP " + address_text(address, port) + ": " + ec.message());
        }
    }
    asio::co_spawn(s.io, s.accept_loop(), asio::detached);
    asio::co_spawn(s.io, s.probe_loop(), asio::detached);
    asio::co_spawn(s.io, s.tick_loop(), asio::detached);
    return {};
}

std::uint16_t Server::port() const { return impl_->port; }

void Server::run() { impl_->io.run(); }

void Server::stop() { impl_->io.stop(); }

asio::io_context& Server::io() { return impl_->io; }

const Stats& Server::stats() const { return impl_->stats; }

}  // namespace relay
