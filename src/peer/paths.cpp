// paths.cpp — path kinds, labels and path objects. See paths.h.
#include "peer/paths.h"

namespace zelk {

// Turns a connection's paths into labels and JSON; the selection is an id looked up in the list,
// so an unset id and one that matches no path both give null, which describe_selected words as "no
// path yet".
const PathFacts* ConnectionPaths::selected_path() const {
    if (!selected) return nullptr;
    for (const auto& path : paths) {
        if (path.id == *selected) return &path;
    }
    return nullptr;
}

std::string kind_name(PathFacts::Kind kind) {
    switch (kind) {
        case PathFacts::Kind::relay: return "relay";
        case PathFacts::Kind::direct: return "direct";
        case PathFacts::Kind::other: break;
    }
    return "other";
}

std::string transport_label(const PathFacts& path) {
    // The address stands alone here, without "other" in front of it.
    if (path.kind == PathFacts::Kind::other) return path.addr;
    return kind_name(path.kind) + " " + path.addr;
}

std::string describe_selected(const ConnectionPaths& paths) {
    auto selected = paths.selected_path();
    return selected ? transport_label(*selected) : "no path yet";
}

common::json::Value path_json(const PathFacts& path, bool selected) {
    common::json::Value out = common::json::Value::object();
    out["kind"] = kind_name(path.kind);
    out["addr"] = path.addr;
    out["selected"] = selected;
    // The cast truncates toward zero: 1.9 ms is reported as 1, and anything under a millisecond as
    // 0.
    out["rttMs"] = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(path.rtt).count());
    return out;
}

}  // namespace zelk
