/*
 * Facts are filled in by hand and the resulting JSON is compared as dumped text, which pins the
 * order of keys as well as their values. Path labels are checked apart from that, by moving the
 * selection over one fixed set of paths. The stream test passes the same PathLog to successive
 * info_json calls, because the flag for a past direct path lives there and not in the facts.
 */
#include "peer/status.h"

#include "peer/test_ids.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

using namespace std::chrono_literals;

// The round trip time defaults to zero for the label test, which does not look at it.
PathFacts path(std::uint64_t id, PathFacts::Kind kind, std::string addr, std::chrono::nanoseconds rtt = 0ns) {
    return PathFacts{id, kind, std::move(addr), rtt};
}

TEST(PathLabels, KindsAndTheSelectedPath) {
    ConnectionPaths paths{
        {path(1, PathFacts::Kind::relay, "https://relay.example/"), path(2, PathFacts::Kind::direct, "[::1]:4433"),
         path(3, PathFacts::Kind::other, "Custom(7)")},
        std::nullopt};
    EXPECT_EQ(describe_selected(paths), "no path yet");
    paths.selected = 9;  // an id no path has
    EXPECT_EQ(describe_selected(paths), "no path yet");
    // Relay and direct paths get their kind in front of the address; a path of another kind is
    // shown by its address text alone.
    const std::pair<std::uint64_t, std::string_view> labels[] = {
        {1, "relay https://relay.example/"}, {2, "direct [::1]:4433"}, {3, "Custom(7)"}};
    for (auto [id, label] : labels) {
        paths.selected = id;
        EXPECT_EQ(describe_selected(paths), label);
    }
}

TEST(NodeStatus, KeysInOrderAndLanPeersOnceSorted) {
    StatusFacts facts;
    facts.endpoint_id = testing_ids::first;
    // These are not in sorted order, so the expected text also shows that addresses keep the order
    // given, unlike lanPeers.
    facts.direct_addresses = {*parse_address("192.168.1.2:5000"), *parse_address("127.0.0.1:5000")};
    facts.bound_sockets = {*parse_address("0.0.0.0:5000"), *parse_address("[::]:5001")};
    facts.mdns_peers = {testing_ids::second};
    // `second` is in both peer lists and must come out once; `first` comes from the hints alone.
    facts.hinted_peers = {testing_ids::second, testing_ids::first};
    facts.open_streams = 2;
    const auto a = id_text(testing_ids::first), b = id_text(testing_ids::second);
    // second (3d...) sorts before first (d7...).
    EXPECT_EQ(common::json::dump(status_json(facts)),
              R"({"endpointId":")" + a +
                  R"(","homeRelay":null,"directAddresses":["192.168.1.2:5000","127.0.0.1:5000"],)"
                  R"("boundSockets":["0.0.0.0:5000","[::]:5001"],"mdns":false,"lanPeers":[")" +
                  b + R"(",")" + a + R"("],"openStreams":2})");
    // With two relays, the first is the home relay.
    facts.relays = {"https://one.example/", "https://two.example/"};
    EXPECT_EQ(status_json(facts)["homeRelay"], "https://one.example/");
}

TEST(StreamInfo, PathsSelectionAndTheDirectFlag) {
    PathLog log;
    StreamFacts facts;
    facts.remote = testing_ids::second;
    facts.outgoing = true;
    // One microsecond short of a second, so rounding would give 1000 while the expected cut gives
    // 999.
    facts.age = 999ms + 999us;
    EXPECT_EQ(common::json::dump(info_json(facts, log)),
              R"({"remoteEndpointId":")" + id_text(testing_ids::second) +
                  R"(","outgoing":true,"direct":false,"everDirect":false,"selected":null,"paths":[],"ageMs":999})");

    // Direct first, then back on the relay: everDirect stays, direct follows the selection.
    facts.paths = {{path(1, PathFacts::Kind::relay, "https://r.example/", 5ms),
                    path(2, PathFacts::Kind::direct, "10.0.0.2:7", 1999999ns)},
                   2};
    // The direct path's 1999999 ns is just under 2 ms and is expected as rttMs 1. This call also
    // marks the log.
    auto direct = info_json(facts, log);
    EXPECT_EQ(direct["direct"], true);
    EXPECT_EQ(direct["everDirect"], true);
    EXPECT_EQ(common::json::dump(direct["selected"]),
              R"({"kind":"direct","addr":"10.0.0.2:7","selected":true,"rttMs":1})");
    EXPECT_EQ(common::json::dump(direct["paths"][0]),
              R"({"kind":"relay","addr":"https://r.example/","selected":false,"rttMs":5})");
    // Only the selection changes. Since the log is the one marked above, everDirect must stay true
    // while direct turns false.
    facts.paths.selected = 1;
    auto relayed = info_json(facts, log);
    EXPECT_EQ(relayed["direct"], false);
    EXPECT_EQ(relayed["everDirect"], true);
    EXPECT_EQ(relayed["selected"]["kind"], "relay");
}

}  // namespace
}  // namespace zelk
