// codec.h — DNS messages as mDNS uses them (RFC 1035 framing, RFC 6762 bits): questions, and records of the kinds
// discovery needs (PTR, SRV, TXT, A, AAAA; other kinds are skipped whole).
//
// Packets come from anyone on the link, so reading is strict: every length is checked against the packet's end, a
// name is at most 255 bytes with labels of at most 63, a compression pointer must point before the label that
// holds it (so no chain can loop) and a chain may take at most 64 jumps. A packet that does not read in full is
// dropped whole: `read` answers none, never a part. Names are texts of labels joined by dots with a final dot;
// a dot or backslash inside a label is written "\." or "\\", so the text names exactly one label sequence. Names
// compare without regard to ASCII case (`same_name`).
//
// Pure functions and plain values; any thread.
#pragma once

#include <asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::mdns {

enum RecordType : std::uint16_t {
    type_a = 1,
    type_ptr = 12,
    type_txt = 16,
    type_aaaa = 28,
    type_srv = 33,
    type_any = 255
};
inline constexpr std::uint16_t class_in = 1;
// The largest packet read or written (RFC 6762 section 17).
inline constexpr std::size_t max_packet = 9000;

struct Question {
    std::string name;
    std::uint16_t type = type_any;
    bool unicast_response = false;  // the QU bit
};

struct Record {
    std::string name;
    std::uint16_t type = type_ptr;
    bool cache_flush = false;
    std::uint32_t ttl = 0;  // seconds
    // By type: PTR and SRV `target`; SRV `port`; TXT `txt` (the strings in order); A and AAAA `address`.
    std::string target;
    std::uint16_t port = 0;
    std::vector<std::string> txt;
    asio::ip::address address;

    bool operator==(const Record&) const = default;
};

struct Message {
    std::uint16_t id = 0;
    bool response = false;
    std::vector<Question> questions;
    std::vector<Record> records;  // answers, authority and additional records, in the packet's order
};

std::optional<Message> read(std::span<const std::uint8_t> packet);
// The message with names compressed; none when it would not fit max_packet or a name does not encode.
std::optional<std::vector<std::uint8_t>> write(const Message& message);

bool same_name(std::string_view a, std::string_view b);
// The first label of a name as its text (escapes undone), and the rest after its dot.
std::string first_label(std::string_view name);
std::string_view after_first_label(std::string_view name);
// A label put in front of a name, escaping what it must.
std::string prepend_label(std::string_view label, std::string_view name);

}  // namespace zelk::mdns
