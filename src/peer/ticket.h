// ticket.h — what names a peer: endpoint tickets, socket address texts, and the page's peer text.
//
// A ticket is the word "endpoint" followed by the lower-case unpadded base32 of this byte layout:
//   offset 0   1 byte    version, 0
//   offset 1   32 bytes  the endpoint id
//   offset 33  2 bytes   R, the relay URL's length (big-endian), 0 for none; then R bytes of URL text
//   then       1 byte    A, the number of socket addresses (at most 64); then A of:
//                1 byte    family, 4 or 6
//                4 or 16   the IP address in network order
//                2 bytes   the port, big-endian
// Nothing may follow the last address. A ticket whose id is not a valid key, whose relay text is not a URL or whose
// address is the unspecified one does not read, so a corrupt ticket never reaches a dial.
//
// Socket address text: an IPv4 address, ":" and the port; or an IPv6 address in square brackets, ":" and the
// port. Pure functions; any thread.
#pragma once

#include "peer/ids.h"

#include <asio/ip/udp.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

using Address = asio::ip::udp::endpoint;

inline constexpr std::size_t max_ticket_addresses = 64;

// An endpoint id with the addresses it may be reached at; both lists may be empty.
struct EndpointAddr {
    Id id{};
    std::optional<std::string> relay;
    std::vector<Address> addresses;
};

std::string address_text(const Address& address);
std::optional<Address> parse_address(std::string_view text);

std::string ticket_text(const EndpointAddr& addr);
std::optional<EndpointAddr> read_ticket(std::string_view text);

inline constexpr std::string_view bad_peer = "Enter a valid Zelk endpoint id or ticket (or zelk:<id>).";

// A ticket, an endpoint id, or "zelk:" and an endpoint id, with white space around; else `bad_peer`.
Result<EndpointAddr> parse_peer(std::string_view text);

}  // namespace zelk
