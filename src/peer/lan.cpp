// lan.cpp — the LAN hint store and the page's hints. See lan.h.
#include "peer/lan.h"

#include "common/log.h"

#include <fmt/format.h>

namespace zelk::lan {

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
        if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return false;
    }
    return true;
}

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
    if (found->second == wanted) return false;
    found->second = std::move(wanted);
    return true;
}

std::optional<AddressSet> LanHints::get(const Id& id) const {
    std::lock_guard hold(shared_->mutex);
    auto found = shared_->peers.find(id);
    if (found == shared_->peers.end()) return std::nullopt;
    return found->second;
}

std::vector<Id> LanHints::ids() const {
    std::lock_guard hold(shared_->mutex);
    std::vector<Id> out;
    for (const auto& [id, addresses] : shared_->peers) out.push_back(id);
    return out;
}

std::optional<EndpointAddr> LanHints::resolve(const Id& id) const {
    auto addresses = get(id);
    if (!addresses) return std::nullopt;
    return EndpointAddr{id, std::nullopt, {addresses->begin(), addresses->end()}};
}

Result<bool> set_lan_hint(const LanHints& hints, const Id& own, std::string_view id_text,
                          const std::vector<std::string>& address_texts) {
    auto id = TRY(parse_id(id_text));
    if (id == own) return false;
    std::vector<Address> addresses;
    for (const auto& text : address_texts) {
        if (auto address = parse_address(text)) addresses.push_back(*address);
    }
    bool changed = hints.set(id, addresses);
    static auto log = logging::target("tolvo_zelk");
    if (changed && log->should_log(spdlog::level::info)) {
        std::string stored = "(none)";
        if (auto now = hints.get(id)) {
            stored.clear();
            for (const auto& address : *now) stored += (stored.empty() ? "" : ", ") + address_text(address);
            stored = "[" + stored + "]";
        }
        log->info("zelk: LAN addresses of {} from the shell: {}", short_id(id), stored);
    }
    return changed;
}

}  // namespace zelk::lan
