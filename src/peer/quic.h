// quic.h — the QUIC endpoint under the peer node: one UDP endpoint per node, named by an Ed25519 key.
//
// Both sides of every connection show a raw Ed25519 public key in TLS 1.3 (RFC 7250, no X.509): the dialer checks
// that the server's key is the id it dialed, the listener requires a client key and takes it as the remote id. A
// connection whose handshake did not verify such a key never reaches the caller.
//
// Threads: an `Endpoint` owns one thread running its own io_context; every ngtcp2 and GnuTLS object lives on that
// thread alone. Public methods may be called from any thread; they post their work to the endpoint thread. Each
// asynchronous operation takes an Asio completion token (a callback, `asio::use_awaitable`, ...) and completes
// through the token's associated executor; a plain callback without one is called on the endpoint thread and must
// not block. The synchronous getters read a snapshot kept under a small lock and never wait for the endpoint thread.
//
// Streams: a write completes once its bytes have gone into packets, so a reader that does not read stops the writer
// when the stream's flow-control window is used up: the window is extended only as the reader takes bytes. Sent
// bytes stay buffered until the peer acknowledges them (ngtcp2 keeps pointers into them until then).
//
// Every failure is a `common::Result` with a text of this layer; nothing here throws across the edge.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace zelk::quic {

using Key = std::array<std::uint8_t, 32>;  // an Ed25519 public key (endpoint id) or secret seed
using Address = asio::ip::udp::endpoint;
using Bytes = std::vector<std::uint8_t>;

// Test seam: every datagram that arrives passes through it on the endpoint thread; it answers the datagrams to take
// in now, in order (none = dropped or held back for later, which gives loss and reordering without a kernel).
struct Datagram {
    Bytes bytes;
    Address from;
};
using InboundFilter = std::function<std::vector<Datagram>(Datagram)>;

// Relays: servers that forward datagrams between ids logged in there, for peers that cannot reach each other
// directly. The home relay is the first of `home` whose login completes; the endpoint is online while it has one.
struct RelayOptions {
    bool enabled = false;                 // without relays, a dial never goes over one and nobody logs in
    std::vector<std::string> home;        // relay URLs to log in at from the start, in order
    std::filesystem::path extra_ca_file;  // the test program's CA for the relays' certificates; empty in the product
    std::chrono::milliseconds backoff_min{250};
    std::chrono::milliseconds backoff_max{std::chrono::seconds(30)};
};

struct Options {
    // The UDP sockets: by default 0.0.0.0:0 and [::]:0 (a family that cannot be bound is skipped; none is a failure).
    std::vector<Address> bind = {Address(asio::ip::address_v4::any(), 0), Address(asio::ip::address_v6::any(), 0)};
    // Anyone can make a key, so these bound what strangers can make us hold: at most max_connections times the
    // connection window of unread bytes (1 GiB with these values), and a handshake's state for max_handshakes.
    std::size_t max_handshakes = 32;             // handshakes under way at once; further Initials are refused
    std::size_t max_connections = 128;           // connections (handshaking or open) at once
    std::uint64_t stream_window = 2u << 20;      // bytes a peer may send on one stream beyond what was read
    std::uint64_t connection_window = 8u << 20;  // the same over all streams of a connection
    std::uint64_t max_streams = 1024;            // bi-directional streams a peer may have open at once
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);  // of a silent peer; we ping every third
    std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
    std::chrono::milliseconds dial_stagger = std::chrono::milliseconds(250);  // between a dial's attempts
    RelayOptions relay;
    // A relayed connection looks for a direct path: every probe_interval it probes the peer's candidate addresses
    // (and, on a direct path with a relay to fall back to, that path); a direct path silent for direct_silence
    // sends the connection back to the relay.
    std::chrono::milliseconds probe_interval{500};
    std::chrono::milliseconds direct_silence{std::chrono::seconds(3)};
    InboundFilter inbound_filter;   // tests only
    bool dial_without_key = false;  // tests only: dial showing no key, as a foreign client would
};

// One network path of a connection: direct between two UDP sockets, or through a relay (`relay` names it; the
// addresses are then the endpoint's own stand-ins for the relay and the peer there, never real ones).
struct Path {
    std::uint64_t id = 0;
    Address local;
    Address remote;
    std::optional<std::string> relay;  // the relay URL of a relay path
    std::chrono::nanoseconds rtt{0};   // smoothed round-trip time
};

// A relayed connection that went direct lists its relay path too, beside the selected direct one.
struct Paths {
    std::vector<Path> paths;
    std::optional<std::uint64_t> selected;  // the id of the path in use; none before the handshake
};

// How a connection ended.
struct CloseInfo {
    bool by_peer = false;
    bool application = false;  // an application close (code, reason) rather than a transport error or time-out
    std::uint64_t code = 0;
    std::string reason;
    std::string text;  // a display text such as "closed by peer: 1 not listening" or "idle timeout"
};

namespace detail {
struct ConnState;
struct StreamState;
struct EndpointState;

// Hands a completion to the handler's executor (the endpoint's when it has none of its own).
template <class Handler, class... Args>
void complete(const asio::any_io_executor& fallback, Handler& handler, Args&&... args) {
    auto ex = asio::get_associated_executor(handler, fallback);
    asio::dispatch(
        ex, [h = std::move(handler), ... a = std::forward<Args>(args)]() mutable { std::move(h)(std::move(a)...); });
}

// Wraps a move-only handler into the copyable callback the endpoint thread stores.
template <class Sig, class Handler>
std::function<Sig> wrap(const asio::any_io_executor& fallback, Handler handler) {
    auto held = std::make_shared<Handler>(std::move(handler));
    return [fallback, held](auto&&... args) { complete(fallback, *held, std::forward<decltype(args)>(args)...); };
}
}  // namespace detail

// The sending half of a bi-directional stream. Dropping the last reference before `finish` resets the stream
// (code 0); after `finish` the bytes still unacknowledged are kept and resent until acknowledged or the connection
// ends.
class SendStream {
public:
    explicit SendStream(std::shared_ptr<detail::StreamState> state);
    ~SendStream();
    SendStream(const SendStream&) = delete;
    SendStream& operator=(const SendStream&) = delete;

    std::int64_t id() const;

    // Completion: void(common::Result<void>). The bytes are copied; the write completes once all of them but at
    // most the stream's last 256 KiB went into packets (those follow as the windows allow), or fails when the stream
    // was stopped by the peer, reset, or its connection ended.
    template <class Token>
    auto async_write(std::span<const std::uint8_t> bytes, Token&& token) {
        return asio::async_initiate<Token, void(common::Result<void>)>(
            [this](auto handler, Bytes copy) {
                write(std::move(copy), detail::wrap<void(common::Result<void>)>(executor(), std::move(handler)));
            },
            token, Bytes(bytes.begin(), bytes.end()));
    }

    // The end of data (FIN) after what was written. A second call, or one after a reset, is a failure.
    common::Result<void> finish();

    // Abandons the stream with RESET_STREAM (code).
    void reset(std::uint64_t code = 0);

    // Completion: void(). Completes when the peer has acknowledged every byte and the end, or stopped the stream
    // (STOP_SENDING), or the stream or its connection ended otherwise. For a linger with a limit of one's own.
    template <class Token>
    auto async_stopped(Token&& token) {
        return asio::async_initiate<Token, void()>(
            [this](auto handler) { stopped(detail::wrap<void()>(executor(), std::move(handler))); }, token);
    }

private:
    void write(Bytes bytes, std::function<void(common::Result<void>)> done);
    void stopped(std::function<void()> done);
    asio::any_io_executor executor() const;
    std::shared_ptr<detail::StreamState> state_;
    std::atomic<bool> finished_{false};  // finish or reset was called
};

// The receiving half. Dropping the last reference before the end asks the peer to stop sending (STOP_SENDING 0).
class RecvStream {
public:
    explicit RecvStream(std::shared_ptr<detail::StreamState> state);
    ~RecvStream();
    RecvStream(const RecvStream&) = delete;
    RecvStream& operator=(const RecvStream&) = delete;

    std::int64_t id() const;

    // Completion: void(common::Result<std::size_t>). Fills `into` with at least one byte (and at most its size) as
    // soon as any is there; 0 means the end of the stream (into must not be empty). A reset by the peer or the end
    // of the connection is a failure. One read at a time per stream; `into` must stay valid until completion.
    template <class Token>
    auto async_read_some(std::span<std::uint8_t> into, Token&& token) {
        return asio::async_initiate<Token, void(common::Result<std::size_t>)>(
            [this, into](auto handler) {
                read_some(into, detail::wrap<void(common::Result<std::size_t>)>(executor(), std::move(handler)));
            },
            token);
    }

    // Asks the peer to stop sending (STOP_SENDING code); later reads fail.
    void stop(std::uint64_t code = 0);

private:
    void read_some(std::span<std::uint8_t> into, std::function<void(common::Result<std::size_t>)> done);
    asio::any_io_executor executor() const;
    std::shared_ptr<detail::StreamState> state_;
};

struct BiStream {
    std::shared_ptr<SendStream> send;
    std::shared_ptr<RecvStream> recv;
};

// A verified connection. It stays open while the peer keeps it, until `close`, an idle time-out, or the endpoint's
// close; dropping every handle of an open connection closes it with code 0 and an empty reason.
class Connection {
public:
    explicit Connection(std::shared_ptr<detail::ConnState> state);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const Key& remote_id() const;     // the peer's verified Ed25519 key
    const std::string& alpn() const;  // the negotiated ALPN
    bool outgoing() const;            // made by dial (true) or accepted (false)
    Paths paths() const;
    std::optional<CloseInfo> closed() const;  // none while open

    // Application close with (code, reason). Held back until the handshake is confirmed, so that the peer really
    // receives it; later calls are ignored. Streams and waits of the connection then fail.
    void close(std::uint64_t code, std::string reason);

    // Completion: void(common::Result<BiStream>). Waits while the peer's stream limit is used up; fails once the
    // connection is closed (the text of its CloseInfo).
    template <class Token>
    auto async_open_bi(Token&& token) {
        return asio::async_initiate<Token, void(common::Result<BiStream>)>(
            [this](auto handler) {
                open_bi(detail::wrap<void(common::Result<BiStream>)>(executor(), std::move(handler)));
            },
            token);
    }

    // Completion: void(common::Result<BiStream>). The peer's next bi-directional stream (one that sent at least a
    // frame); fails once the connection is closed. Streams not yet taken wait inside, at most `max_streams`.
    template <class Token>
    auto async_accept_bi(Token&& token) {
        return asio::async_initiate<Token, void(common::Result<BiStream>)>(
            [this](auto handler) {
                accept_bi(detail::wrap<void(common::Result<BiStream>)>(executor(), std::move(handler)));
            },
            token);
    }

    // Completion: void(std::optional<Path>). The next newly selected path (a validated migration of either side);
    // none once the connection is closed, which ends the events. One waiter at a time; events not yet taken queue.
    template <class Token>
    auto async_path_event(Token&& token) {
        return asio::async_initiate<Token, void(std::optional<Path>)>(
            [this](auto handler) {
                path_event(detail::wrap<void(std::optional<Path>)>(executor(), std::move(handler)));
            },
            token);
    }

    // Completion: void(common::Result<void>). Moves an outgoing connection to a fresh local UDP port with a new
    // connection id, as after a change of network; the peer follows by the connection id and validates the path.
    template <class Token>
    auto async_migrate(Token&& token) {
        return asio::async_initiate<Token, void(common::Result<void>)>(
            [this](auto handler) { migrate(detail::wrap<void(common::Result<void>)>(executor(), std::move(handler))); },
            token);
    }

    // Completion: void(CloseInfo), once the connection has ended (at once when it already has).
    template <class Token>
    auto async_wait_closed(Token&& token) {
        return asio::async_initiate<Token, void(CloseInfo)>(
            [this](auto handler) { wait_closed(detail::wrap<void(CloseInfo)>(executor(), std::move(handler))); },
            token);
    }

private:
    void open_bi(std::function<void(common::Result<BiStream>)> done);
    void accept_bi(std::function<void(common::Result<BiStream>)> done);
    void path_event(std::function<void(std::optional<Path>)> done);
    void wait_closed(std::function<void(CloseInfo)> done);
    void migrate(std::function<void(common::Result<void>)> done);
    asio::any_io_executor executor() const;
    std::shared_ptr<detail::ConnState> state_;
};

// What the endpoint's accept yields: a verified inbound connection, a handshake that failed (its text), or the
// end (the endpoint was closed; every later accept yields it again).
struct Incoming {
    enum class Kind { connection, failed, closed };
    Kind kind = Kind::closed;
    std::shared_ptr<Connection> connection;  // Kind::connection only
    std::string error;                       // Kind::failed only
};

class Endpoint {
public:
    // Binds the UDP sockets, starts the endpoint thread and, with relays, their logins. The secret is the 32-byte
    // Ed25519 seed; the endpoint keeps it only inside its TLS credentials and, with relays, as a signing key in
    // locked memory for the logins (both released and wiped with the endpoint), wipes the copies it made for them,
    // and never logs or writes it. A relay URL that does not parse fails the bind with its text.
    // Fails with "Could not bind UDP {address}: {error}" when no socket of `options.bind` could be bound.
    static common::Result<std::shared_ptr<Endpoint>> bind(const Key& secret, Options options = {});
    ~Endpoint();  // closes; must not run on the endpoint thread's completions of this endpoint
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    const Key& id() const;  // the public key of the secret

    std::vector<Address> bound_sockets() const;  // in the order of options.bind, with the ports the kernel chose
    // The interface addresses (no link-local IPv6) with the bound port of their family, loopback last.
    std::vector<Address> direct_addresses() const;

    // The ALPNs a new inbound handshake may choose from, read at each new server session. Another ALPN, or none,
    // is refused in TLS with alert 120 (no_application_protocol).
    void set_alpns(std::vector<std::string> alpns);
    std::vector<std::string> alpns() const;

    // Completion: void(Incoming). The next inbound connection once its handshake has verified the client's key, or
    // a failed inbound handshake. One waiter at a time; results not yet taken queue up to the connection cap.
    template <class Token>
    auto async_accept(Token&& token) {
        return asio::async_initiate<Token, void(Incoming)>(
            [this](auto handler) { accept(detail::wrap<void(Incoming)>(executor(), std::move(handler))); }, token);
    }

    // Completion: void(common::Result<std::shared_ptr<Connection>>). Dials `peer` at its addresses, one attempt
    // every `dial_stagger`, in order, and, with relays enabled and a `relay` URL, through that relay at once beside
    // the first address (logging in there first when it is not one of ours); the first handshake that verifies the
    // server's key as `peer` wins and the other attempts are dropped. Fails with the first attempt's error when
    // every attempt failed, and with "no address to dial" when there is nothing to try.
    template <class Token>
    auto async_dial(const Key& peer, std::vector<Address> addresses, std::optional<std::string> relay, std::string alpn,
                    Token&& token) {
        return asio::async_initiate<Token, void(common::Result<std::shared_ptr<Connection>>)>(
            [this, peer](auto handler, std::vector<Address> addrs, std::optional<std::string> r, std::string a) {
                dial(peer, std::move(addrs), std::move(r), std::move(a),
                     detail::wrap<void(common::Result<std::shared_ptr<Connection>>)>(executor(), std::move(handler)));
            },
            token, std::move(addresses), std::move(relay), std::move(alpn));
    }
    template <class Token>
    auto async_dial(const Key& peer, std::vector<Address> addresses, std::string alpn, Token&& token) {
        return async_dial(peer, std::move(addresses), std::nullopt, std::move(alpn), std::forward<Token>(token));
    }

    // The URL of the home relay while its login holds; none before, between its links, and without relays.
    std::optional<std::string> home_relay() const;

    // Completion: void(). Once the endpoint has a home relay (at once when it has), or when it is closed.
    template <class Token>
    auto async_online(Token&& token) {
        return asio::async_initiate<Token, void()>(
            [this](auto handler) { online(detail::wrap<void()>(executor(), std::move(handler))); }, token);
    }

    // Closes every connection (code 0, reason ""), ends accept with Kind::closed, and stops the thread. Idempotent.
    void close();

    // Counts for tests and status: handshakes under way, connections (handshaking or open).
    std::size_t handshakes() const;
    std::size_t connections() const;

    // Tests and fuzzing: handles `d` as if it had arrived on the first socket (through no filter), and returns once
    // it and the answers it caused are done. Not to be called on the endpoint thread.
    void receive_for_tests(Datagram d);

private:
    explicit Endpoint(std::shared_ptr<detail::EndpointState> state);
    void accept(std::function<void(Incoming)> done);
    void dial(const Key& peer, std::vector<Address> addresses, std::optional<std::string> relay, std::string alpn,
              std::function<void(common::Result<std::shared_ptr<Connection>>)> done);
    void online(std::function<void()> done);
    asio::any_io_executor executor() const;
    std::shared_ptr<detail::EndpointState> state_;
};

// The Ed25519 public key of a 32-byte seed (libsodium's crypto_sign_seed_keypair).
Key public_key(const Key& secret);

}  // namespace zelk::quic
