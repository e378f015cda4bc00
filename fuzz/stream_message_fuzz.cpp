// stream_message_fuzz.cpp — the length-prefixed messages of a peer stream, fed in pieces the input chooses.
//
// The first byte picks the piece size. Properties: the reader never asks for more than the rest of what it is
// reading; the messages it yields, with their length fields, are exactly the front of the input; once stopped by a
// length over the cap it takes nothing more; and the payload space it offers is never more than 64 KiB beyond
// twice what has arrived.
#include "peer/wire.h"
#include "support.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0];
    const auto input = fuzz::text(data + 1, size - 1);
    zelk::wire::MessageReader reader;
    std::string rebuilt;
    std::size_t at = 0, in_message = 0;
    while (at < input.size()) {
        auto space = reader.space();
        if (space.empty()) break;
        check(space.size() <= std::max<std::size_t>(2 * in_message, 64u << 10) + 4);
        auto n = std::min({space.size(), piece, input.size() - at});
        std::memcpy(space.data(), input.data() + at, n);
        at += n;
        in_message += n;
        auto done = reader.filled(n);
        if (!done) {
            check(reader.stopped() && reader.space().empty());
            check(!reader.filled(0).ok());
            break;
        }
        if (*done) {
            auto message = reader.take();
            rebuilt += zelk::wire::head(message.size()) + message;
            check(input.compare(0, rebuilt.size(), rebuilt) == 0);
            in_message = 0;
        }
    }
    return 0;
}
