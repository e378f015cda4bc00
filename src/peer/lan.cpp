// lan.cpp — the LAN hint store and the page's hints. See lan.h.
#include "peer/lan.h"

#include "common/log.h"
#include "common/text.h"

#include <fmt/format.h>

namespace zelk::lan {

// Two addresses count as equal only if neither sorts before the other, so the port must take part:
// one host on two ports stays two entries in the set.
bool AddressOrder::operator()(const Address& a, const Address& b) const {
    auto ia = a.address(), ib = b.address();
    if (ia.is_v4() != ib.is_v4()) return ia.is_v4();
    if (ia != ib) return ia < ib;
    return a.port() < b.port();
}

bool usable(const Address& address) {
    auto ip = address.address();
    if (ip.is_unspecified()) return false;
    if (ip.is_v6()) {
        auto bytes = ip.to_v6().to_bytes();
        // The mask keeps the top two bits of the second byte, which is what a /10 prefix needs:
        // fe80 to febf match, while fec0 gives 0xc0 and passes.
        if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return false;
    }
    return true;
}

// Filtering and sorting happen before the lock is taken, so the mutex covers only the map work. A
// list with nothing usable in it counts as empty and removes the id.
bool LanHints::set(const Id& id, const std::vector<Address>& addresses) const {
    AddressSet wanted;
    for (const auto& address : addresses) {
        if (usable(address)) wanted.insert(address);
    }
    std::lock_guard hold(shared_->mutex);
    auto& peers = shared_->peers;
    auto found = peers.find(id);
    if (wanted.empty()) {
        if (found == peers.end()) return false;
        peers.erase(found);
        return true;
    }
    if (found == peers.end()) {
        peers.emplace(id, std::move(wanted));
        return true;
    }
    // Both sides are sorted sets, so the same addresses in another order or with repeats are no
    // change.
    if (found->second == wanted) return false;
    // Replaces the whole set and merges nothing: the page's hints and the DNS-SD browse write to
    // the same entry, and the later call wins.
    found->second = std::move(wanted);
    return true;
}

std::optional<AddressSet> LanHints::get(const Id& id) const {
    std::lock_guard hold(shared_->mutex);
    auto found = shared_->peers.find(id);
    if (found == shared_->peers.end()) return std::nullopt;
    // Returns a copy made under the lock, so callers can walk the set while other threads change
    // the map.
    return found->second;
}

std::vector<Id> LanHints::ids() const {
    std::lock_guard hold(shared_->mutex);
    std::vector<Id> out;
    for (const auto& [id, addresses] : shared_->peers) out.push_back(id);
    return out;
}

std::optional<EndpointAddr> LanHints::resolve(const Id& id) const {
    // Leaves the locking to get(); holding the mutex here too would lock it twice on one thread.
    auto addresses = get(id);
    if (!addresses) return std::nullopt;
    return EndpointAddr{id, std::nullopt, {addresses->begin(), addresses->end()}};
}

Result<bool> set_lan_hint(const LanHints& hints, const Id& own, std::string_view id_text,
                          const std::vector<std::string>& address_texts) {
    auto id = TRY(parse_id(id_text));
    // Tested before any address is read, so a hint for the node itself never reaches the store.
    if (id == own) return false;
    std::vector<Address> addresses;
    for (const auto& text : address_texts) {
        if (auto address = parse_address(text)) addresses.push_back(*address);
    }
    // If none of the texts read as an address, the list is empty and this removes an existing
    // hint.
    bool changed = hints.set(id, addresses);
    static auto log = logging::target("tolvo_zelk");
    if (changed && log->should_log(spdlog::level::info)) {
        std::string stored = "(none)";
        // Read back from the store to log what was kept, without unusable addresses or duplicates.
        // The lock was released in between, so another thread's newer change may show; "(none)"
        // stands for a removed id.
        if (auto now = hints.get(id)) {
            stored.clear();
            for (const auto& address : *now) stored += (stored.empty() ? "" : ", ") + address_text(address);
            stored = "[" + stored + "]";
        }
        log->info("zelk: LAN addresses of {} from the shell: {}", short_id(id), stored);
    }
    return changed;
}

std::optional<Id> endpoint_id_from_instance(std::string_view full_name) {
    // Without a dot, find gives npos and the whole name is the label.
    auto label = full_name.substr(0, full_name.find('.'));
    std::string upper;
    for (char c : label) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    auto bytes = base32_decode(upper);
    // Base32 text of other lengths decodes as well, so the size is checked before copying into the
    // fixed 32-byte id.
    if (!bytes || bytes->size() != key_bytes) return std::nullopt;
    Id id;
    std::copy(bytes->begin(), bytes->end(), id.begin());
    if (!valid_id(id)) return std::nullopt;
    return id;
}

Result<std::shared_ptr<mdns::Daemon>> browse_dns_sd(const Id& own, const LanHints& hints,
                                                    const mdns::Options& options) {
    auto daemon = TRY(mdns::Daemon::create(options));
    auto browse = daemon->browse(std::string(dns_sd_type));
    if (!browse) return std::move(browse).failure();
    // The DNS-SD event task: it ends when the daemon stops and the browse yields none.
    (*browse)->follow([own, hints](std::optional<mdns::Event> event) {
        if (!event) return;
        static auto log = logging::target("tolvo_zelk::lan");
        if (auto* resolved = std::get_if<mdns::ServiceResolved>(&*event)) {
            auto id = endpoint_id_from_instance(resolved->full_name);
            if (!id || *id == own) return;
            std::vector<Address> addresses;
            for (auto ip : resolved->addresses) {
                if (ip.is_v6()) {
                    auto v6 = ip.to_v6();
                    v6.scope_id(0);  // a scope is not carried over
                    ip = v6;
                }
                addresses.emplace_back(ip, resolved->port);
            }
            // Has to be asked before set() writes. It limits the log line to ids that had no hint,
            // so a known peer changing its addresses is stored silently.
            bool had = hints.get(*id).has_value();
            if (hints.set(*id, addresses) && !had && log->should_log(spdlog::level::info)) {
                log->info("zelk: found {} in the local network (DNS-SD)", short_id(*id));
            }
        } else if (auto* removed = std::get_if<mdns::ServiceRemoved>(&*event)) {
            // An empty list makes set() erase the id, whichever source stored its addresses.
            if (auto id = endpoint_id_from_instance(removed->full_name)) hints.set(*id, {});
        }
    });
    return daemon;
}

bool LanPeers::insert(const Id& id) const {
    std::lock_guard hold(shared_->mutex);
    // Test and insertion are one step under the lock, so of two threads adding the same id only
    // one is told it was absent.
    return shared_->ids.insert(id).second;
}

void LanPeers::erase(const Id& id) const {
    std::lock_guard hold(shared_->mutex);
    shared_->ids.erase(id);
}

std::vector<Id> LanPeers::ids() const {
    std::lock_guard hold(shared_->mutex);
    return {shared_->ids.begin(), shared_->ids.end()};
}

void watch_lan_peers(std::shared_ptr<mdns::Queue<Discovery>> events, LanPeers peers) {
    // The captured handle is a copy that shares the caller's set and keeps it alive for as long as
    // the callback exists.
    events->follow([peers](std::optional<Discovery> event) {
        if (!event) return;
        const auto& id = event->endpoint.id;
        if (event->kind == Discovery::Kind::expired) return peers.erase(id);
        static auto log = logging::target("tolvo_zelk");
        // Repeated reports of a present id insert nothing and log nothing; after an expiry has
        // erased it, the next report is logged again.
        if (peers.insert(id) && log->should_log(spdlog::level::info)) {
            log->info("zelk: found {} in the local network", short_id(id));
        }
    });
}

}  // namespace zelk::lan
