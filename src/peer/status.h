// status.h — the node's status object and a stream's info object, built from facts the node gathers.
//
// Keys keep the order the page reads them in. Status: endpointId, homeRelay, directAddresses, boundSockets, mdns,
// lanPeers (the mDNS peers and the hinted ids, each once, by key bytes), openStreams. Info: remoteEndpointId,
// outgoing, direct, everDirect, selected, paths, ageMs. Info marks the stream's PathLog when it finds the selected
// path direct, so everDirect never reads false after direct read true. Pure but for that flag; any thread.
#pragma once

#include "common/json.h"
#include "peer/ids.h"
#include "peer/paths.h"
#include "peer/ticket.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zelk {

struct StatusFacts {
    Id endpoint_id{};
    std::vector<std::string> relays;  // relay URLs among the endpoint's addresses, in its order
    std::vector<Address> direct_addresses;
    std::vector<Address> bound_sockets;
    bool mdns = false;
    std::vector<Id> mdns_peers;
    std::vector<Id> hinted_peers;
    std::size_t open_streams = 0;
};

common::json::Value status_json(const StatusFacts& facts);

struct StreamFacts {
    Id remote{};
    bool outgoing = false;
    std::chrono::steady_clock::duration age{};
    ConnectionPaths paths;
};

common::json::Value info_json(const StreamFacts& facts, PathLog& log);

}  // namespace zelk
