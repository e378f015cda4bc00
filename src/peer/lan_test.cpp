/*
 * Checks the store of LAN address hints: which addresses count as usable, how a stored set is
 * ordered and freed of duplicates, and how hints given with an id text are answered and logged.
 * Each test drives one store through a sequence of steps, and a step's expected answer depends on
 * what the earlier ones left there, so their order matters. Addresses go in and come out as text
 * through two small helpers, which keeps the expectations readable.
 */
#include "peer/lan.h"

#include "log_capture.h"
#include "peer/test_ids.h"

#include <gtest/gtest.h>

namespace zelk::lan {
namespace {

const Id own = testing_ids::first;
const Id peer = testing_ids::second;

// Each text must parse, as the result is dereferenced unchecked. Order and duplicates are kept, so
// a test can hand the store unsorted input.
std::vector<Address> addrs(std::initializer_list<const char*> texts) {
    std::vector<Address> out;
    for (auto t : texts) out.push_back(*parse_address(t));
    return out;
}

// No set and an empty set both give an empty list.
std::vector<std::string> texts(const std::optional<AddressSet>& set) {
    std::vector<std::string> out;
    if (set) {
        for (const auto& a : *set) out.push_back(address_text(a));
    }
    return out;
}

TEST(LanHints, UsableAddressesOnlyInOrderWithoutDuplicates) {
    // The IPv6 cases sit on the edges of fe80::/10: febf::1 is still inside, fec0::1 is just
    // outside. IPv4 link-local, loopback and port 0 are all accepted.
    const std::pair<const char*, bool> usable_cases[] = {
        {"0.0.0.0:5", false},   {"[::]:5", false},     {"[fe80::1]:5", false},
        {"[febf::1]:5", false}, {"[fec0::1]:5", true}, {"169.254.1.1:5", true},
        {"127.0.0.1:0", true},  {"[::1]:5", true},     {"10.1.2.3:5", true},
    };
    for (auto [text, ok] : usable_cases) EXPECT_EQ(usable(*parse_address(text)), ok) << text;

    LanHints hints;
    EXPECT_TRUE(hints.set(peer, addrs({"[2001:db8::1]:5", "10.0.0.2:7", "10.0.0.2:7", "0.0.0.0:1", "10.0.0.1:9"})));
    EXPECT_EQ(texts(hints.get(peer)), (std::vector<std::string>{"10.0.0.1:9", "10.0.0.2:7", "[2001:db8::1]:5"}));
    EXPECT_FALSE(hints.set(peer, addrs({"10.0.0.1:9", "[2001:db8::1]:5", "10.0.0.2:7"})));  // the same set
    EXPECT_TRUE(hints.set(peer, addrs({"10.0.0.1:9"})));
    EXPECT_EQ(hints.ids(), std::vector<Id>{peer});

    auto found = hints.resolve(peer);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, peer);
    EXPECT_EQ(found->addresses, addrs({"10.0.0.1:9"}));
    EXPECT_FALSE(hints.resolve(own));

    // A copy of the handle is the same store; nothing usable removes the entry, once.
    LanHints copy = hints;
    EXPECT_TRUE(copy.set(peer, addrs({"0.0.0.0:1", "[fe80::2]:3"})));
    EXPECT_FALSE(hints.get(peer));
    EXPECT_FALSE(hints.set(peer, {}));
    EXPECT_TRUE(hints.ids().empty());
}

TEST(LanHints, ThePagesHintsByIdText) {
    auto [hex, upper, base32, base32_lower] = testing_ids::spellings(peer);
    struct Case {
        std::string id;
        std::vector<std::string> addrs;
        // Either whether the store changed, or the exact error text.
        std::variant<bool, std::string> answer;
        std::vector<std::string> stored;
    };
    const Case cases[] = {
        {id_text(own), {"10.0.0.1:1"}, false, {}},  // our own id: nothing stored
        {hex, {"10.0.0.1:1", "10.0.0.1:1"}, true, {"10.0.0.1:1"}},
        {"  " + upper + " ", {"10.0.0.1:1"}, false, {"10.0.0.1:1"}},  // the same peer, the same set
        {hex, {"0.0.0.0:4", "[fe80::1]:4", "no address"}, true, {}},  // removes the earlier entry
        {hex, {"0.0.0.0:4", "[fe80::1]:4", "no address"}, false, {}},
        {"nope",
         {"10.0.0.1:1"},
         std::string("invalid Zelk endpoint id: expected 64 hexadecimal digits or 52 base32 letters"),
         {}},
    };
    LanHints hints;
    testing_support::LogCapture log({"tolvo_zelk"});
    for (const auto& c : cases) {
        auto answer = set_lan_hint(hints, own, c.id, c.addrs);
        if (std::holds_alternative<bool>(c.answer)) {
            ASSERT_TRUE(answer.ok()) << c.id << ": " << answer.error();
            EXPECT_EQ(*answer, std::get<bool>(c.answer)) << c.id;
        } else {
            EXPECT_EQ(answer.error(), std::get<std::string>(c.answer));
        }
        // The peer's entry is checked after each case, even when the case named another id. By the
        // last case it has been removed, so the empty list shows that the bad id stored nothing.
        EXPECT_EQ(texts(hints.get(peer)), c.stored) << c.id;
        EXPECT_FALSE(hints.get(own));
    }
    // Six calls leave two lines: just the calls that answered true are logged, so a repeated hint
    // adds no line.
    EXPECT_EQ(log.text(),
              "[tolvo_zelk] [info] zelk: LAN addresses of 3d4017c3e8 from the shell: [10.0.0.1:1]\n"
              "[tolvo_zelk] [info] zelk: LAN addresses of 3d4017c3e8 from the shell: (none)\n");
}

}  // namespace
}  // namespace zelk::lan
