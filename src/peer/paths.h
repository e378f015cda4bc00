// paths.h — the network paths of a peer connection as the node shows them, and the record of a direct path seen.
//
// A path is direct (an IP socket address), through a relay (its URL) or of another kind; its label is "direct
// {addr}", "relay {url}" or the address text alone. PathLog remembers whether a connection was ever seen on a
// direct path: it only turns from false to true, so a relaxed atomic is enough, and it is shared by the path
// watcher, every stream of the connection and a closing stream's linger. Plain values; any thread.
#pragma once

#include "common/json.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelk {

struct PathLog {
    std::atomic<bool> ever_direct{false};
    void saw_direct() { ever_direct.store(true, std::memory_order_relaxed); }
    bool seen() const { return ever_direct.load(std::memory_order_relaxed); }
};

struct PathFacts {
    enum class Kind { relay, direct, other };
    std::uint64_t id = 0;
    Kind kind = Kind::direct;
    std::string addr;  // the relay URL, the socket address text, or the address's debug text
    std::chrono::nanoseconds rtt{0};
};

// A connection's paths in the order the endpoint lists them, and the one in use (none before the handshake).
struct ConnectionPaths {
    std::vector<PathFacts> paths;
    std::optional<std::uint64_t> selected;

    const PathFacts* selected_path() const;
};

std::string kind_name(PathFacts::Kind kind);
std::string transport_label(const PathFacts& path);
// The label of the selected path, or "no path yet".
std::string describe_selected(const ConnectionPaths& paths);

// {"kind", "addr", "selected", "rttMs"}; rttMs rounds down to whole milliseconds.
common::json::Value path_json(const PathFacts& path, bool selected);

}  // namespace zelk
