/*
 * Pins the text forms of a peer by writing values out, reading them back and comparing, and by
 * giving the readers texts they must refuse. Address texts come first because the ticket tests
 * build their addresses from them. Ticket tests then cover the round trip and one damaged byte
 * layout after another, and the last test takes ids with and without the prefix through
 * parse_peer. The cases share only constants, so they may run in any order.
 */
#include "peer/ticket.h"

#include "peer/test_ids.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

const Id test_id = testing_ids::first;
const Id other_id = testing_ids::second;

// Dereferences without a check, so it is only for literals that parse.
Address addr(const char* text) { return *parse_address(text); }

TEST(AddressTexts, ReadAndWrite) {
    struct Case {
        std::string_view text;
        bool reads;
    };
    const Case cases[] = {
        {"127.0.0.1:4433", true}, {"[::1]:1", true},
        {"[fe80::1]:9", true},    {"0.0.0.0:0", true},
        {"1.2.3.4", false},       {"1.2.3.4:", false},
        {"1.2.3.4:65536", false}, {"1.2.3.4:+1", false},
        {"::1:80", false},        {"[::1]80", false},
        {"[1.2.3.4]:80", false},  {"host:80", false},
        {"1.2.3.4:80 ", false},   {"[::ffff:1.2.3.4]:5", true},
    };
    for (const auto& c : cases) {
        auto read = parse_address(c.text);
        EXPECT_EQ(read.has_value(), c.reads) << c.text;
        if (read) {
            // A row that reads must also be in the form address_text writes, since the comparison
            // is on exact characters.
            EXPECT_EQ(address_text(*read), c.text);
        }
    }
}

TEST(Tickets, RoundTripAndReadByParsePeer) {
    const EndpointAddr addrs[] = {
        {test_id, std::nullopt, {}},
        {test_id,
         "https://relay.example/",
         {addr("192.168.1.5:4000"), addr("[2001:db8::1]:4001"), addr("127.0.0.1:4000")}},
    };
    // The first entry has both lists empty; the second mixes a relay with IPv4 and IPv6, and
    // comparing the vectors also pins their order.
    for (const auto& a : addrs) {
        auto text = ticket_text(a);
        EXPECT_TRUE(text.starts_with("endpoint"));
        for (char c : text) EXPECT_FALSE(c >= 'A' && c <= 'Z') << text;
        auto read = read_ticket(text);
        // ASSERT leaves the test here, so the dereferences below never touch an empty result.
        ASSERT_TRUE(read) << text;
        EXPECT_EQ(read->id, a.id);
        EXPECT_EQ(read->relay, a.relay);
        EXPECT_EQ(read->addresses, a.addresses);

        auto peer = parse_peer("  zelk:" + text + "\n");
        ASSERT_TRUE(peer.ok());
        EXPECT_EQ(peer->addresses, a.addresses);
    }
}

TEST(Tickets, CorruptOnesDoNotRead) {
    // With no relay and one IPv4 address the layout is 43 bytes: version at 0, id at 1 to 32,
    // relay length at 33 and 34, count at 35, family at 36, IP at 37 to 40, port at 41 and 42. The
    // offsets used below depend on this.
    auto good = ticket_text({test_id, std::nullopt, {addr("10.0.0.1:7")}});
    // The 8 skipped characters are the word "endpoint".
    auto bytes_of = [](std::string ticket) { return *base32_decode(ticket.substr(8)); };
    auto ticket_of = [](std::string bytes) { return "endpoint" + common::ascii_lower(base32_encode(bytes)); };
    auto raw = bytes_of(good);
    // Works on a copy, so each case differs from the good ticket in a single byte.
    auto with = [&](std::size_t at, char value) {
        auto copy = raw;
        copy[at] = value;
        return ticket_of(copy);
    };
    const std::string cases[] = {
        good.substr(0, good.size() - 1),                      // cut inside the last byte
        ticket_of(raw.substr(0, raw.size() - 1)),             // cut inside the port
        ticket_of(raw + "x"),                                 // a byte after the last address
        with(0, 1),                                           // an unknown version
        with(1, 0),                                           // the id is no longer a valid key
        with(34, 5),                                          // a relay length past the end
        with(35, 9),                                          // a count past the end
        with(36, 5),                                          // an unknown family
        ticket_of(raw.substr(0, 37) + std::string(6, '\0')),  // 0.0.0.0
        "Endpoint" + good.substr(8),
        "endpoint",
        good + "!",
    };
    for (const auto& text : cases) EXPECT_FALSE(read_ticket(text)) << text;
}

TEST(PeerTexts, IdsTicketsAndThePrefix) {
    auto [hex, upper, base32, base32_lower] = testing_ids::spellings(other_id);

    struct Case {
        std::string text;
        bool reads;
    };
    // The prefix comes off at most once, and the white space around may be non-ASCII, here a
    // no-break space and an em space.
    const Case cases[] = {
        {hex, true},
        {" zelk:" + upper + " ", true},
        {"\u00a0" + base32 + "\u2003", true},
        {"zelk:" + base32_lower, true},
        {"Zelk:" + hex, false},  // the prefix is lower case only, and the colon spoils the id
        {"zelk:", false},
        {"zelk:zelk:" + hex, false},
        {"", false},
        {hex.substr(1), false},
    };
    for (const auto& c : cases) {
        auto peer = parse_peer(c.text);
        EXPECT_EQ(peer.ok(), c.reads) << c.text;
        if (peer) {
            EXPECT_EQ(peer->id, other_id);
            EXPECT_TRUE(peer->addresses.empty());
            EXPECT_FALSE(peer->relay);
        } else {
            EXPECT_EQ(peer.error(), bad_peer);
        }
    }
}

}  // namespace
}  // namespace zelk
