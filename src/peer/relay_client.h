// relay_client.h — the node's link to one relay server: TLS over TCP, the HTTP upgrade, the login, then datagrams
// to and from other ids logged in there.
//
// A Client keeps its relay for as long as it lives: a lost link (refused, closed, silent for `silence`, an ERROR
// frame) is tried again after a back-off that starts at `backoff_min`, doubles up to `backoff_max` and is spread by
// a random jitter of up to a quarter; a completed login starts it over. The server's certificate must verify against
// the system's trust store (plus, in the test program only, its own CA file) and name the URL's host. The login
// signs the server's nonce with the node's key through `sign`, so the key itself never reaches this object.
//
// Datagrams are fire and forget, as UDP would be: `send` while the link is down or its queue full drops them, and
// QUIC above resends what mattered. The outgoing queue holds at most `max_queue_frames` frames and
// `max_queue_bytes` bytes.
//
// Threads: everything runs on the executor given to `make`, which must run one thread at a time (the QUIC
// endpoint's). Its events come back there; call every method there too.
#pragma once

#include "common/result.h"
#include "peer/relay_wire.h"

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace zelk::relay {

struct ClientOptions {
    std::string url;  // "https://host[:port]/path/"
    Id id{};
    std::function<Signature(const Nonce&)> sign;
    std::filesystem::path extra_ca_file;  // the test program's CA; empty in the product
    std::chrono::milliseconds backoff_min{250};
    std::chrono::milliseconds backoff_max{std::chrono::seconds(30)};
    std::chrono::milliseconds login_limit{std::chrono::seconds(10)};  // for the 101, the challenge and the welcome
    std::chrono::milliseconds ping_every{std::chrono::seconds(15)};
    std::chrono::milliseconds silence{std::chrono::seconds(45)};
    std::size_t max_queue_frames = 1024;
    std::size_t max_queue_bytes = 4u << 20;
    std::size_t batch_bytes = 64u << 10;  // datagram bytes received_batch waits for at most
};

struct ClientEvents {
    std::function<void(const Id& from, std::span<const std::uint8_t> datagram)> received;
    // After `received` calls, once the link has no more bytes waiting to be read (or batch_bytes have come since the
    // last time): the receiver answers what came in one pass, as after a receive batch of a UDP socket.
    std::function<void()> received_batch;
    // The login completed (true) or the logged-in link was lost (false).
    std::function<void(bool logged_in)> state;
};

class Client {
public:
    // Fails with the URL's parse error, "relay URL must be https and end in /", or "cannot read the CA file {file}".
    static common::Result<std::shared_ptr<Client>> make(asio::any_io_executor executor, ClientOptions options,
                                                        ClientEvents events);
    virtual ~Client() = default;

    virtual void start() = 0;
    // Queues one datagram (1 .. max_datagram bytes) for `to`; false when it was dropped.
    virtual bool send(const Id& to, std::span<const std::uint8_t> datagram) = 0;
    // Ends the link for good; no event follows.
    virtual void close() = 0;

    virtual const std::string& url() const = 0;
    virtual bool logged_in() const = 0;
    // The relay's TCP address of the live link (its UDP probe listens on the same address and port).
    virtual std::optional<asio::ip::tcp::endpoint> server() const = 0;
};

}  // namespace zelk::relay
