// server.h — the relay server: peers that cannot reach each other directly log in here over TLS and hand each
// other datagrams by id.
//
// A client connects with TLS, upgrades from HTTP/1.1 to zelk-relay/1, signs the server's nonce with its id's key
// and then sends datagrams to other logged-in ids, which get them with the sender's id. The invariants: only a
// login whose signature checks names a connection; an id names at most one connection (the newest login); a
// datagram is never held up for a slow receiver: each connection's outgoing queue is bounded, and what would
// overfill it is dropped and counted. Bad frames end their own connection only. Beside the TLS port a UDP socket
// answers the address probe, at most `probe_rate` answers per second per source address.
//
// Everything runs on the one thread that calls run(); stop() and stats() may be called from any thread. No
// datagram is ever logged; ids appear in log lines only in their short form.
#pragma once

#include "common/result.h"

#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace relay {

struct Options {
    std::chrono::milliseconds login_limit{10'000};    // from accept to a valid login
    std::chrono::milliseconds silence_limit{45'000};  // nothing heard from the client
    std::chrono::milliseconds drain_limit{30'000};    // the outgoing queue made no progress
    std::chrono::milliseconds linger{2'000};          // after an ERROR, for the client to read it
    std::chrono::milliseconds tick{250};              // how often the limits are checked
    std::size_t queue_frames = 1024;
    std::size_t queue_bytes = 4u << 20;
    double probe_rate = 100;  // answers per second per source address, also the burst
};

struct Stats {
    std::atomic<std::uint64_t> logins{0};
    std::atomic<std::uint64_t> forwarded{0};
    std::atomic<std::uint64_t> dropped{0};  // datagrams that would have overfilled a receiver's queue
    std::atomic<std::uint64_t> probes_answered{0};
    std::atomic<std::uint64_t> probes_limited{0};
};

// "ADDR:PORT" with ADDR an IPv4 address or a bracketed IPv6 one ("[::]:0").
struct ListenAddress {
    std::string address;
    std::uint16_t port = 0;
};
Result<ListenAddress> parse_listen(std::string_view text);

class Server {
public:
    explicit Server(Options options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Loads the certificate chain and its key (PEM files) and binds TCP and UDP on the same port; port 0 picks one
    // that is free for both.
    Result<void> listen(const ListenAddress& where, const std::filesystem::path& cert,
                        const std::filesystem::path& key);
    std::uint16_t port() const;

    // Serves until stop().
    void run();
    void stop();

    asio::io_context& io();
    const Stats& stats() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace relay
