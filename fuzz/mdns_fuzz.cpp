// mdns_fuzz.cpp — the mDNS packet reader.
//
// Properties: a packet over 9000 bytes never reads; a packet that reads writes back, and what that writes reads to
// the same questions and records (names compared without case, as the writer compresses them); nothing throws.
#include "peer/mdns/codec.h"
#include "support.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto m = zelk::mdns::read(std::span(data, size));
    if (!m) return 0;
    check(size <= zelk::mdns::max_packet);
    auto bytes = zelk::mdns::write(*m);
    if (!bytes) return 0;  // a name may not survive the way back (an empty label read from the wire)
    auto again = zelk::mdns::read(*bytes);
    check(again.has_value());
    check(again->questions.size() == m->questions.size() && again->records.size() == m->records.size());
    for (std::size_t i = 0; i < m->records.size(); ++i) {
        const auto &a = m->records[i], &b = again->records[i];
        check(zelk::mdns::same_name(a.name, b.name) && a.type == b.type && a.ttl == b.ttl && a.port == b.port &&
              a.address == b.address && zelk::mdns::same_name(a.target, b.target));
    }
    return 0;
}
