// lan_mdns.cpp — the node's mDNS announcement, browse and lookup. See lan_mdns.h.
#include "peer/lan_mdns.h"

#include "common/text.h"
#include "peer/lan.h"

#include <charconv>

namespace zelk::lan {
namespace {

// start writes this prefix and v6_port_of looks for it, so announcing and reading stay in step.
constexpr std::string_view v6_key = "v6=";

// The first string that is the prefix plus a whole decimal number from 1 to 65535 wins. "v6=9"
// gives 9; "v6=", "v6=0", "v6=70000" and "v6=9x" are passed over and the search goes on.
std::optional<std::uint16_t> v6_port_of(const std::vector<std::string>& txt) {
    for (const auto& s : txt) {
        if (!s.starts_with(v6_key)) continue;
        std::uint16_t port = 0;
        auto [end, ec] = std::from_chars(s.data() + v6_key.size(), s.data() + s.size(), port);
        if (ec == std::errc() && end == s.data() + s.size() && port != 0) return port;
    }
    return std::nullopt;
}

// The map is changed before the event is pushed, so a subscriber that calls resolve on receiving
// an event meets the updated map. The lock is released before the push.
void on_event(const Id& own, MdnsSource::Found& found, mdns::Queue<Discovery>& events, mdns::Event event) {
    if (auto* resolved = std::get_if<mdns::ServiceResolved>(&event)) {
        auto id = endpoint_id_from_instance(resolved->full_name);
        if (!id || *id == own) return;
        // A missing "v6=" string means both families share the SRV port, as start leaves it out
        // when the ports are equal.
        auto v6_port = v6_port_of(resolved->txt).value_or(resolved->port);
        std::vector<Address> addresses;
        for (const auto& ip : resolved->addresses) {
            Address a(ip, ip.is_v4() ? resolved->port : v6_port);
            if (usable(a)) addresses.push_back(a);
        }
        // With no usable address nothing is stored or reported, and an earlier entry for the id
        // stays.
        if (addresses.empty()) return;
        {
            std::lock_guard hold(found.mutex);
            // This replaces the earlier list, it does not merge. It must copy, because the push
            // below moves the vector away.
            found.peers[*id] = addresses;
        }
        events.push({Discovery::Kind::discovered, EndpointAddr{*id, std::nullopt, std::move(addresses)}});
    } else if (auto* removed = std::get_if<mdns::ServiceRemoved>(&event)) {
        auto id = endpoint_id_from_instance(removed->full_name);
        if (!id || *id == own) return;
        {
            std::lock_guard hold(found.mutex);
            // An id that is not in the map has no entry to expire, so a repeated removal pushes
            // nothing.
            if (!found.peers.erase(*id)) return;
        }
        events.push({Discovery::Kind::expired, EndpointAddr{*id, std::nullopt, {}}});
    }
}

}  // namespace

Result<std::shared_ptr<MdnsSource>> MdnsSource::start(const Id& own, std::uint16_t port,
                                                      std::optional<std::uint16_t> v6_port,
                                                      const mdns::Options& options) {
    auto daemon = TRY(mdns::Daemon::create(options));
    mdns::Service service;
    // The 32-byte id becomes 52 letters, which fit the 63-byte limit of a DNS label; 64
    // hexadecimal digits would not.
    service.instance =
        common::ascii_lower(base32_encode(std::string_view(reinterpret_cast<const char*>(own.data()), own.size())));
    service.type = std::string(service_type);
    service.port = port;
    service.txt = {std::string(user_data)};
    if (v6_port && *v6_port != port) service.txt.push_back(std::string(v6_key) + std::to_string(*v6_port));
    auto browse = daemon->browse(std::string(service_type));
    if (!browse) return std::move(browse).failure();
    auto registered = daemon->register_service(std::move(service));
    if (!registered) return std::move(registered).failure();
    // The callback shares ownership of the map and the queue and does not hold the MdnsSource, so
    // both outlive the source for as long as the callback exists.
    auto found = std::make_shared<Found>();
    auto events = std::make_shared<mdns::Queue<Discovery>>();
    (*browse)->follow([own, found, events](std::optional<mdns::Event> event) {
        if (!event) return events->close();
        on_event(own, *found, *events, std::move(*event));
    });
    return std::shared_ptr<MdnsSource>(new MdnsSource(std::move(daemon), std::move(found), std::move(events)));
}

MdnsSource::~MdnsSource() { shutdown(); }

std::optional<EndpointAddr> MdnsSource::resolve(const Id& id) const {
    std::lock_guard hold(found_->mutex);
    auto it = found_->peers.find(id);
    if (it == found_->peers.end()) return std::nullopt;
    return EndpointAddr{id, std::nullopt, it->second};
}

// The destructor calls this again after an explicit shutdown, so both calls must bear being
// repeated.
void MdnsSource::shutdown() {
    daemon_->shutdown();
    events_->close();
}

}  // namespace zelk::lan
