// lan_mdns.h — the node's own mDNS presence: it announces the node and finds other nodes that announce the same
// way, and answers the dial's address lookups with what it found.
//
// The node is announced as instance = its id in lower-case base32 (52 letters), of service_type (never
// "_zelkv1._udp.local.", which the node only browses), SRV = the port of its first IPv4 socket, TXT = the user
// data "tolvo" and, when its IPv6 socket has another port, "v6=<port>". Browsing the same type yields *discovered*
// (an id with its usable addresses) and *expired* (an id whose service went by TTL or goodbye); our own id is never
// reported. What a LAN host announces only steers a dial: the handshake key decides.
//
// Threads: the events come from the daemon's thread; resolve may be called from any thread (one plain mutex).
#pragma once

#include "peer/ids.h"
#include "peer/mdns/engine.h"
#include "peer/ticket.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace zelk::lan {

inline constexpr std::string_view service_type = "_tolvozelk._udp.local.";
inline constexpr std::string_view user_data = "tolvo";

struct Discovery {
    enum class Kind { discovered, expired } kind = Kind::discovered;
    EndpointAddr endpoint;  // for expired, only the id
};

class MdnsSource {
public:
    // Registers the node and starts the browse; fails with the daemon's text.
    static Result<std::shared_ptr<MdnsSource>> start(const Id& own, std::uint16_t port,
                                                     std::optional<std::uint16_t> v6_port,
                                                     const mdns::Options& options);
    ~MdnsSource();

    // The event stream; one subscriber.
    std::shared_ptr<mdns::Queue<Discovery>> subscribe() const { return events_; }
    // The addresses last found for `id`, or none.
    std::optional<EndpointAddr> resolve(const Id& id) const;
    // The goodbye sent and the events ended.
    void shutdown();

    struct Found {
        std::mutex mutex;
        std::map<Id, std::vector<Address>> peers;
    };

private:
    MdnsSource(std::shared_ptr<mdns::Daemon> daemon, std::shared_ptr<Found> found,
               std::shared_ptr<mdns::Queue<Discovery>> events)
        : daemon_(std::move(daemon)), found_(std::move(found)), events_(std::move(events)) {}

    std::shared_ptr<mdns::Daemon> daemon_;
    std::shared_ptr<Found> found_;
    std::shared_ptr<mdns::Queue<Discovery>> events_;
};

}  // namespace zelk::lan
