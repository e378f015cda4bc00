// ticket_fuzz.cpp — endpoint tickets and the page's peer texts.
//
// Properties: a ticket that reads writes back to the same text (the layout has one spelling, bar letter case), its
// id is a valid key and no address is unspecified; a peer text that reads names a valid key; neither reader throws.
#include "common/text.h"
#include "peer/ticket.h"
#include "support.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::text(data, size);
    if (auto ticket = zelk::read_ticket(input)) {
        check(zelk::valid_id(ticket->id));
        for (const auto& address : ticket->addresses) check(!address.address().is_unspecified());
        auto again = zelk::read_ticket(zelk::ticket_text(*ticket));
        check(again.has_value());
        check(again->id == ticket->id && again->relay == ticket->relay && again->addresses == ticket->addresses);
    }
    // The same bytes as the base32 of a ticket, which reaches past the alphabet check.
    std::string coded = "endpoint";
    for (char c : zelk::base32_encode(input)) coded += common::ascii_lower(c);
    if (auto ticket = zelk::read_ticket(coded)) check(zelk::ticket_text(*ticket) == coded);
    if (auto peer = zelk::parse_peer(input)) check(zelk::valid_id(peer->id));
    return 0;
}
