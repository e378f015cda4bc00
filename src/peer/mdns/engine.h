// engine.h — our mDNS / DNS-SD engine (RFC 6762, RFC 6763): it announces services, answers queries for them,
// browses service types and keeps a cache of what the link announces, and shuts down with a goodbye.
//
// Interfaces are read once at create: those that are up, multicast-capable and not loopback (a test may add lo).
// Each gets two sockets, on 224.0.0.251:5353 and [ff02::fb]:5353, with SO_REUSEADDR so that a system responder
// (avahi-daemon) can hold the port beside us, the multicast interface set explicitly and TTL / hop limit 255.
// A packet is taken only from an on-link sender: it must arrive with TTL / hop limit 255 on the interface the
// socket serves and, over IPv4, from that interface's subnet or from 169.254/16. Anyone on the link can still
// announce anything, so the cache is capped in entries and in addresses per host name, and nothing read from it is
// trusted beyond steering a dial (the peer's handshake key decides who it is).
//
// A browse queries at once and then after 1 s, 2 s, 4 s, ... up to 60 min (RFC 6762 section 5.2), and again at 80%
// and 90% of each known service's TTL. A registered service is announced twice, 1 s apart; shutdown sends its
// records with TTL 0. Every timing is an option, so tests run with short ones.
//
// Threads: a Daemon owns one thread running its own io_context, as the QUIC endpoint does; all state lives there.
// Public methods may be called from any thread. A Queue's follower is called on the daemon thread (or on its own,
// for the events held before it followed) and must not block.
#pragma once

#include "common/result.h"
#include "peer/mdns/codec.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zelk::mdns {

struct Options {
    bool allow_loopback = false;                              // tests: lo counts as an interface
    std::vector<std::string> only;                            // when not empty, the interfaces by these names only
    std::chrono::seconds host_ttl{120};                       // our SRV, A and AAAA records
    std::chrono::seconds service_ttl{4500};                   // our PTR and TXT records
    std::chrono::milliseconds first_query_gap{1000};          // between a browse's first and second query
    std::chrono::milliseconds max_query_gap{60 * 60 * 1000};  // the back-off's cap
    std::chrono::milliseconds announce_gap{1000};             // between the two announcements
    std::size_t max_records = 1024;                           // cache entries in all
    std::size_t max_addresses = 8;                            // cached addresses per host name
    std::uint16_t port = 5353;
};

// A browsed service with its SRV and at least one address. IPv6 link-local addresses carry their interface as
// the scope id.
struct ServiceResolved {
    std::string full_name;
    std::vector<asio::ip::address> addresses;
    std::uint16_t port = 0;
    std::vector<std::string> txt;
};
struct ServiceRemoved {
    std::string type;
    std::string full_name;
};
struct SearchStarted {
    std::string type;
};
using Event = std::variant<SearchStarted, ServiceResolved, ServiceRemoved>;

// Events of one source, delivered in order to one follower; none once the source has ended. Holds at most `cap`
// events before a follower comes (later ones are dropped, so nothing grows without bound).
template <class T>
class Queue {
public:
    using Handler = std::function<void(std::optional<T>)>;
    static constexpr std::size_t cap = 4096;

    // Hands every event, the held ones first, to `handler`, and none at the end; on the pushing thread.
    void follow(Handler handler) {
        std::unique_lock hold(mutex_);
        handler_ = std::move(handler);
        drain(hold);
    }
    void push(T item) {
        std::unique_lock hold(mutex_);
        if (closed_ || items_.size() >= cap) return;
        items_.push_back(std::move(item));
        drain(hold);
    }
    void close() {
        std::unique_lock hold(mutex_);
        closed_ = true;
        drain(hold);
    }

private:
    // One thread delivers at a time, so the order holds when a push meets a follow.
    void drain(std::unique_lock<std::mutex>& hold) {
        if (!handler_ || draining_) return;
        draining_ = true;
        for (;;) {
            std::optional<T> item;
            if (!items_.empty()) {
                item = std::move(items_.front());
                items_.pop_front();
            } else if (!closed_ || ended_) {
                break;
            } else {
                ended_ = true;
            }
            hold.unlock();
            handler_(std::move(item));
            hold.lock();
        }
        draining_ = false;
    }

    std::mutex mutex_;
    std::deque<T> items_;
    Handler handler_;
    bool closed_ = false, ended_ = false, draining_ = false;
};

struct Service {
    std::string instance;  // the instance label, e.g. the base32 endpoint id
    std::string type;      // e.g. "_tolvozelk._udp.local."
    std::uint16_t port = 0;
    std::vector<std::string> txt;
};

class Daemon {
public:
    // Fails with a text when no interface serves or no socket opens on any.
    static Result<std::shared_ptr<Daemon>> create(Options options);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    Result<std::shared_ptr<Queue<Event>>> browse(std::string type);
    Result<void> register_service(Service service);
    // Goodbyes sent, every browse queue ended, the thread gone; later calls do nothing.
    void shutdown();

    struct State;

private:
    explicit Daemon(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace zelk::mdns
