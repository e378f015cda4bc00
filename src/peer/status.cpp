// status.cpp — the status and info objects. See status.h.
#include "peer/status.h"

#include <algorithm>

namespace zelk {

using common::json::Value;

Value status_json(const StatusFacts& facts) {
    Value out = Value::object();
    out["endpointId"] = id_text(facts.endpoint_id);
    // The first relay in the endpoint's order counts as home; without one the key stays, with
    // null.
    out["homeRelay"] = facts.relays.empty() ? Value(nullptr) : Value(facts.relays.front());
    Value direct = Value::array();
    for (const auto& address : facts.direct_addresses) direct.push_back(address_text(address));
    out["directAddresses"] = std::move(direct);
    Value bound = Value::array();
    for (const auto& address : facts.bound_sockets) bound.push_back(address_text(address));
    out["boundSockets"] = std::move(bound);
    out["mdns"] = facts.mdns;
    std::vector<Id> peers = facts.mdns_peers;
    peers.insert(peers.end(), facts.hinted_peers.begin(), facts.hinted_peers.end());
    std::sort(peers.begin(), peers.end());
    // unique drops only equal neighbours, so the sort has to come first. A peer both discovered
    // and hinted then appears once.
    peers.erase(std::unique(peers.begin(), peers.end()), peers.end());
    Value lan = Value::array();
    for (const auto& id : peers) lan.push_back(id_text(id));
    out["lanPeers"] = std::move(lan);
    out["openStreams"] = facts.open_streams;
    return out;
}

Value info_json(const StreamFacts& facts, PathLog& log) {
    Value paths = Value::array();
    Value selected = nullptr;
    bool direct = false;
    for (const auto& path : facts.paths.paths) {
        bool is_selected = facts.paths.selected && path.id == *facts.paths.selected;
        paths.push_back(path_json(path, is_selected));
        // If two paths shared the selected id, the first would win, and `direct` would describe
        // that same path.
        if (is_selected && selected.is_null()) {
            // This copies the object just added, so `selected` and its entry in `paths` agree.
            selected = paths.back();
            direct = path.kind == PathFacts::Kind::direct;
        }
    }
    // The log is marked before seen() is read below. In the other order, the first direct answer
    // would say direct true and everDirect false.
    if (direct) log.saw_direct();
    Value out = Value::object();
    out["remoteEndpointId"] = id_text(facts.remote);
    out["outgoing"] = facts.outgoing;
    out["direct"] = direct;
    out["everDirect"] = log.seen();
    out["selected"] = std::move(selected);
    out["paths"] = std::move(paths);
    // The cast cuts off fractions: 999.999 ms reads as 999.
    out["ageMs"] = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(facts.age).count());
    return out;
}

}  // namespace zelk
