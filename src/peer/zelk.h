// zelk.h — TolvoZelk, the peer node: one QUIC endpoint named by the page's Ed25519 key, its stream registry, its
// listeners per ALPN and its LAN hints.
//
// Streams are registered as "i1", "i2", ... (never reused within a node, at most 512 at once). Each stream has a
// fair lock per half: one read and one write at a time, the two in parallel. A listener hands every inbound stream
// to exactly one accept through a queue of 64; a connection whose listener's queue is full takes no further stream
// from its peer until an accept makes room, which is the back-pressure behind the queue. Closing a stream answers
// at once and lingers in the background: the send half is finished and given up to 3 s to be acknowledged, then
// the receive half goes, and an outgoing connection that nothing else holds is closed with (0, "done"). What
// "nothing else" means is counted explicitly: every operation in flight holds the stream and counts itself.
// An inbound connection whose ALPN has no listener is closed with (1, "not listening").
//
// A bind that is not LAN-only logs in at the relays and waits, at most its online wait, for the first login (the
// home relay); without one it goes on with a warning and the relays keep trying. A bind that asks for mDNS starts
// the DNS-SD browse and the node's own mDNS source (lan*.h); either may fail without failing the bind (a warning
// each), and `mdns` reads true only when the source started. A retired node shuts both down, which sends the
// goodbye of its announcement.
//
// Threads: the QUIC endpoint runs on its own thread; the node's waits and timers run on the executor it is given.
// The registry and the listener map each sit behind a plain mutex held for one map operation. Nothing here keeps
// the secret key but the endpoint's credentials and the node's SecretKey (for the reuse rule), and nothing logs it.
#pragma once

#include "peer/mdns/engine.h"
#include "peer/node.h"
#include "peer/quic.h"

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <memory>

namespace zelk {

struct NodeOptions {
    std::chrono::milliseconds online_wait{std::chrono::seconds(8)};
    std::chrono::milliseconds dial_limit{std::chrono::seconds(30)};
    std::chrono::milliseconds linger{std::chrono::seconds(3)};
    std::vector<std::string> relays;      // the relay URLs a bind that is not LAN-only logs in at, in order
    std::filesystem::path extra_ca_file;  // the test program's CA for the relays' certificates; empty in the product
    quic::Options quic;                   // the endpoint's sockets, windows and caps
    mdns::Options mdns;                   // the discovery engine's interfaces, TTLs and timings
};

inline constexpr std::size_t max_streams = 512;
inline constexpr std::size_t listener_queue = 64;

// Binds a node: the endpoint bound with the key and the default ALPN, then the discovery steps and the online
// wait. Fails with the text of a relay URL that does not parse, or "Could not bind the Zelk endpoint: {error}".
void bind_node(BindRequest request, const NodeOptions& options, asio::any_io_executor executor,
               Done<std::shared_ptr<Node>> done);

}  // namespace zelk
