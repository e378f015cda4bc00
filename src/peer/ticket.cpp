// ticket.cpp — ticket bytes, address texts and the peer text. See ticket.h.
#include "peer/ticket.h"

#include "common/text.h"
#include "common/url.h"

#include <charconv>
#include <cstring>

namespace zelk {
namespace {

// A ticket is this word followed by lower-case base32 of the packed bytes. The word itself is not
// encoded.
constexpr std::string_view ticket_word = "endpoint";
constexpr std::uint8_t ticket_version = 0;

// Writes the high byte first, as take16 reads it: 4433 is 0x1151 and becomes 0x11, 0x51. Bits
// above the low 16 are dropped.
void put16(std::string& out, std::size_t value) {
    out += static_cast<char>((value >> 8) & 0xff);
    out += static_cast<char>(value & 0xff);
}

// Reads the bytes of a ticket front to back; every take fails once the bytes run out.
struct Reader {
    // A view, so the decoded bytes must outlive the Reader and the fields taken from it.
    std::string_view rest;
    bool take(std::size_t n, std::string_view& out) {
        // A failed take changes neither `rest` nor `out`.
        if (rest.size() < n) return false;
        out = rest.substr(0, n);
        rest.remove_prefix(n);
        return true;
    }
    bool take16(std::size_t& out) {
        std::string_view two;
        if (!take(2, two)) return false;
        // Without the casts, a byte of 0x80 or more would turn negative where char is signed and
        // spoil the result.
        out = static_cast<std::size_t>(static_cast<unsigned char>(two[0]) << 8 | static_cast<unsigned char>(two[1]));
        return true;
    }
};

std::optional<std::uint16_t> read_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text, so "80x" fails. Five digits can still be too many:
    // "70000" is refused here.
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string address_text(const Address& address) {
    auto ip = address.address();
    auto port = std::to_string(address.port());
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    if (ip.is_v6()) return "[" + ip.to_string() + "]:" + port;
    return ip.to_string() + ":" + port;
}

std::optional<Address> parse_address(std::string_view text) {
    std::error_code ec;
    if (text.starts_with("[")) {
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        auto port = read_port(text.substr(close + 2));
        // For "[::1]:5", `close` is 4: the 3 characters from index 1 are "::1", and the port
        // starts at index 6.
        auto ip = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
        if (ec || !port) return std::nullopt;
        return Address(ip, *port);
    }
    // An IPv6 address without brackets fails here: "::1:80" splits at its first colon, leaving an
    // empty host and ":1:80" as the port.
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = read_port(text.substr(colon + 1));
    auto ip = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
    if (ec || !port) return std::nullopt;
    return Address(ip, *port);
}

// Packs the version, the 32-byte id, the relay's length and text, the address count, then for each
// address a family byte, its raw bytes and the port. read_ticket takes the fields in this same
// order, so the two must change together.
std::string ticket_text(const EndpointAddr& addr) {
    std::string bytes;
    bytes += static_cast<char>(ticket_version);
    bytes.append(reinterpret_cast<const char*>(addr.id.data()), addr.id.size());
    const std::string relay = addr.relay.value_or("");
    put16(bytes, relay.size());
    bytes += relay;
    // Addresses past the limit are left out, as read_ticket refuses a ticket with a larger count.
    auto count = std::min(addr.addresses.size(), max_ticket_addresses);
    bytes += static_cast<char>(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto ip = addr.addresses[i].address();
        if (ip.is_v4()) {
            bytes += '\4';
            auto raw = ip.to_v4().to_bytes();
            bytes.append(reinterpret_cast<const char*>(raw.data()), raw.size());
        } else {
            bytes += '\6';
            auto raw = ip.to_v6().to_bytes();
            bytes.append(reinterpret_cast<const char*>(raw.data()), raw.size());
        }
        put16(bytes, addr.addresses[i].port());
    }
    std::string text(ticket_word);
    for (char c : base32_encode(bytes)) text += common::ascii_lower(c);
    return text;
}

std::optional<EndpointAddr> read_ticket(std::string_view text) {
    if (!text.starts_with(ticket_word)) return std::nullopt;
    auto bytes = base32_decode(text.substr(ticket_word.size()));
    if (!bytes) return std::nullopt;
    Reader in{*bytes};
    std::string_view field;
    if (!in.take(1, field) || field[0] != static_cast<char>(ticket_version)) return std::nullopt;

    EndpointAddr addr;
    if (!in.take(32, field)) return std::nullopt;
    std::memcpy(addr.id.data(), field.data(), 32);
    if (!valid_id(addr.id)) return std::nullopt;

    std::size_t relay_length = 0;
    if (!in.take16(relay_length) || !in.take(relay_length, field)) return std::nullopt;
    // Length 0 is how ticket_text writes a missing relay, so the field stays unset and no URL is
    // parsed.
    if (relay_length > 0) {
        if (!url::parse(field)) return std::nullopt;
        addr.relay = std::string(field);
    }

    if (!in.take(1, field)) return std::nullopt;
    auto count = static_cast<unsigned char>(field[0]);
    if (count > max_ticket_addresses) return std::nullopt;
    for (unsigned i = 0; i < count; ++i) {
        if (!in.take(1, field)) return std::nullopt;
        std::size_t port = 0;
        asio::ip::address ip;
        if (field[0] == '\4') {
            asio::ip::address_v4::bytes_type raw;
            if (!in.take(raw.size(), field)) return std::nullopt;
            std::memcpy(raw.data(), field.data(), raw.size());
            ip = asio::ip::address_v4(raw);
        } else if (field[0] == '\6') {
            asio::ip::address_v6::bytes_type raw;
            if (!in.take(raw.size(), field)) return std::nullopt;
            std::memcpy(raw.data(), field.data(), raw.size());
            ip = asio::ip::address_v6(raw);
        } else {
            // The family byte sets how many bytes follow, so with an unknown one the rest could
            // not be read.
            return std::nullopt;
        }
        if (!in.take16(port) || ip.is_unspecified()) return std::nullopt;
        addr.addresses.emplace_back(ip, static_cast<std::uint16_t>(port));
    }
    // Bytes left after the last address make the whole ticket invalid.
    if (!in.rest.empty()) return std::nullopt;
    return addr;
}

Result<EndpointAddr> parse_peer(std::string_view text) {
    text = trim_space(text);
    if (text.starts_with("zelk:")) text.remove_prefix(5);
    // The ticket is tried first, and failure falls through to the id. A 52-character base32 id
    // that began with the ticket word would still be read as an id: the 44 characters left hold at
    // most 27 bytes, too few for a ticket.
    if (auto ticket = read_ticket(text)) return std::move(*ticket);
    // A bare id brings neither relay nor addresses.
    if (auto id = read_id(text)) return EndpointAddr{*id, std::nullopt, {}};
    return common::fail(std::string(bad_peer));
}

}  // namespace zelk
