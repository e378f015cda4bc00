// lan.h — local-network address hints for other endpoints, and the lookup the node dials with.
//
// LanHints is a cheap handle to one shared map from endpoint id to a set of socket addresses; the node, its dial
// lookup and the DNS-SD browse share it. An id is present only with a non-empty set. Only usable addresses
// are stored: everything but the unspecified address (0.0.0.0, ::) and IPv6 link-local unicast (fe80::/10); ports
// are not looked at. A set keeps IPv4 before IPv6, without duplicates. Nothing expires by time.
//
// The DNS-SD browse looks for "_zelkv1._udp.local." services whose instance label is an endpoint id in base32 and
// stores their addresses as hints (the node never registers that type itself); `watch_lan_peers` keeps the set of
// ids our own mDNS source reports present. Anyone on the link may announce or remove a service for any id: the
// addresses only steer dial attempts, and the peer's handshake key decides who answered.
//
// The map sits behind one plain mutex held for a single map operation; any thread. The DNS-SD event task and the
// peer watcher run on the mDNS daemon's thread, as callbacks that never block.
#pragma once

#include "peer/ids.h"
#include "peer/lan_mdns.h"
#include "peer/mdns/engine.h"
#include "peer/ticket.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zelk::lan {

// IPv4 before IPv6, then by address bytes and port.
struct AddressOrder {
    bool operator()(const Address& a, const Address& b) const;
};
using AddressSet = std::set<Address, AddressOrder>;

bool usable(const Address& address);

class LanHints {
public:
    LanHints() : shared_(std::make_shared<Shared>()) {}

    // Stores the usable part of `addresses` for `id` (an empty one removes the id); whether the stored set changed.
    bool set(const Id& id, const std::vector<Address>& addresses) const;
    std::optional<AddressSet> get(const Id& id) const;
    std::vector<Id> ids() const;

    // The address lookup: the id with its hinted addresses as direct addresses, or none.
    std::optional<EndpointAddr> resolve(const Id& id) const;

private:
    struct Shared {
        std::mutex mutex;
        std::map<Id, AddressSet> peers;
    };
    std::shared_ptr<Shared> shared_;
};

// The "lanHint" of a node whose own id is `own`: the page's id text (trimmed, either case) and address texts
// (those that do not read are skipped). The own id stores nothing and answers false. Logs a change under
// "tolvo_zelk". Fails with the id parser's text.
Result<bool> set_lan_hint(const LanHints& hints, const Id& own, std::string_view id_text,
                          const std::vector<std::string>& address_texts);

inline constexpr std::string_view dns_sd_type = "_zelkv1._udp.local.";

// The endpoint id named by the label before the first dot of a service's full name: base32 of a valid key, either
// case; none otherwise.
std::optional<Id> endpoint_id_from_instance(std::string_view full_name);

// Starts a daemon browsing dns_sd_type into `hints` (the own id and names that are no id are skipped). Fails with
// the daemon's or the browse's text.
Result<std::shared_ptr<mdns::Daemon>> browse_dns_sd(const Id& own, const LanHints& hints, const mdns::Options& options);

// The ids our mDNS source currently reports present.
class LanPeers {
public:
    LanPeers() : shared_(std::make_shared<Shared>()) {}
    // Whether it was absent.
    bool insert(const Id& id) const;
    void erase(const Id& id) const;
    std::vector<Id> ids() const;

private:
    struct Shared {
        std::mutex mutex;
        std::set<Id> ids;
    };
    std::shared_ptr<Shared> shared_;
};

// Follows the source's events into `peers` until they end, logging each id that appears.
void watch_lan_peers(std::shared_ptr<mdns::Queue<Discovery>> events, LanPeers peers);

}  // namespace zelk::lan
