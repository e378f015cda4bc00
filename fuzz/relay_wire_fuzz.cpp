// relay_wire_fuzz.cpp — the relay's frame reader fed in chunks the input chooses, and the readers of the UDP
// address probe, the frame payloads and the upgrade heads on the whole input.
//
// The first byte picks the chunk size. Properties: the frames the reader yields, encoded again, are exactly the
// front of the input; once it fails it keeps failing with the same text; it holds no more than one unfinished
// frame and the last chunk; and every probe datagram or payload a reader accepts is what its builder makes of
// the parts it read.
#include "peer/relay_wire.h"
#include "support.h"

#include <cstdint>
#include <string>

namespace wire = zelk::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = 1 + data[0];
    const auto input = fuzz::text(data + 1, size - 1);

    wire::FrameReader reader;
    std::string rebuilt, failure;
    for (std::size_t at = 0; at < input.size() && failure.empty(); at += chunk) {
        reader.feed(std::string_view(input).substr(at, chunk));
        while (true) {
            auto next = reader.next();
            if (!next) {
                failure = next.error();
                check(failure == "frame too large" || failure == "unknown frame type");
                break;
            }
            if (!*next) break;
            rebuilt += wire::encode(**next);
            check(input.compare(0, rebuilt.size(), rebuilt) == 0);
        }
        check(reader.pending() <= wire::head_bytes + wire::max_frame_payload + chunk);
    }
    if (!failure.empty()) {
        reader.feed("\x07\x00\x00\x08pingping");
        auto again = reader.next();
        check(!again && again.error() == failure);
    }

    if (auto token = wire::read_probe_request(input)) check(wire::probe_request(*token) == input);
    if (auto answer = wire::read_probe_answer(input))
        check(wire::probe_answer(answer->token, answer->address) == input);
    if (auto send = wire::read_addressed(input)) check(wire::addressed_payload(send->id, send->datagram) == input);
    if (auto login = wire::read_login(input)) check(wire::login_payload(login->id, login->signature) == input);
    auto status = wire::judge_upgrade_request(input, "/relay");
    check(status == 101 || status == 404 || status == 426);
    if (wire::check_upgrade_response(input)) check(input.starts_with("HTTP/1.1 101"));
    return 0;
}
