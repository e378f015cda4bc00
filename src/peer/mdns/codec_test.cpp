/*
 * Tests the DNS message codec from three sides: a message with each supported record kind must
 * survive writing and reading, damaged packets must be refused as a whole, and a message that
 * cannot be encoded must not be written. The damaged packets are put together byte by byte from
 * small builders, because the writer would not produce them. Their pointers and lengths are worked
 * out by hand from the layout, so changing a builder's size changes what the cases test.
 */
#include "peer/mdns/codec.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace zelk::mdns {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// A response header with the given counts of questions and answers.
Bytes header(std::uint8_t questions, std::uint8_t answers) {
    // These are twelve bytes, so the first name after them starts at offset 12, the place the
    // hand-made pointers refer to.
    return {0, 0, 0x84, 0, 0, questions, 0, answers, 0, 0, 0, 0};
}
// Labels in wire form, ending with the root.
Bytes wire_name(std::initializer_list<std::string> labels) {
    // Nothing is checked or compressed here.
    Bytes out;
    for (const auto& l : labels) {
        out.push_back(static_cast<std::uint8_t>(l.size()));
        out.insert(out.end(), l.begin(), l.end());
    }
    out.push_back(0);
    return out;
}
// The fixed part of a record after its name: type, class IN, TTL 120, and the data length.
Bytes fixed(std::uint16_t type, std::uint16_t length) {
    return {std::uint8_t(type >> 8),   std::uint8_t(type),  0, 1, 0, 0, 0, 120,
            std::uint8_t(length >> 8), std::uint8_t(length)};
}

// Tests that need another record kind start from this and overwrite `type`.
Record ptr(std::string name, std::string target) {
    Record r;
    r.name = std::move(name);
    r.type = type_ptr;
    r.ttl = 4500;
    r.target = std::move(target);
    return r;
}

TEST(MdnsCodec, WritesAndReadsEveryKindBackWithCompression) {
    Message m;
    m.response = true;
    m.questions.push_back({"_tolvozelk._udp.local.", type_ptr, true});
    m.records.push_back(ptr("_tolvozelk._udp.local.", "abc._tolvozelk._udp.local."));
    Record srv;
    srv.name = "abc._tolvozelk._udp.local.";
    srv.type = type_srv;
    srv.cache_flush = true;
    srv.ttl = 120;
    srv.port = 4433;
    srv.target = "abc.local.";
    m.records.push_back(srv);
    // The copy keeps the name, the cache flush bit and the TTL. Port and target must be reset,
    // since the reader leaves them at their defaults for a TXT record and the comparison covers
    // every field.
    Record txt = srv;
    txt.type = type_txt;
    txt.port = 0;
    txt.target.clear();
    // The empty string in the middle shows that a zero length byte does not end the list.
    txt.txt = {"tolvo", "", "v6=9"};
    m.records.push_back(txt);
    Record a;
    a.name = "abc.local.";
    a.type = type_a;
    a.address = asio::ip::make_address("10.77.0.1");
    m.records.push_back(a);
    Record aaaa = a;
    aaaa.type = type_aaaa;
    aaaa.address = asio::ip::make_address("fd77::1");
    m.records.push_back(aaaa);
    // With the C++ escapes undone, the text holds "\." and "\\", so the dot belongs to the first
    // label and does not split it.
    Record dotted = ptr("_zelkv1._udp.local.", "with\\.dot and \\\\ slash._zelkv1._udp.local.");
    m.records.push_back(dotted);

    auto bytes = write(m);
    ASSERT_TRUE(bytes);
    auto back = read(*bytes);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->response);
    ASSERT_EQ(back->questions.size(), 1u);
    EXPECT_EQ(back->questions[0].name, "_tolvozelk._udp.local.");
    EXPECT_TRUE(back->questions[0].unicast_response);
    ASSERT_EQ(back->records.size(), m.records.size());
    for (std::size_t i = 0; i < m.records.size(); ++i) EXPECT_EQ(back->records[i], m.records[i]) << i;
    // "_tolvozelk._udp.local." is written once: the rest are pointers.
    std::string text(bytes->begin(), bytes->end());
    // The first and the last occurrence being the same place means there is just one.
    EXPECT_EQ(text.find("_tolvozelk"), text.rfind("_tolvozelk"));
    EXPECT_EQ(first_label(dotted.target), "with.dot and \\ slash");
    EXPECT_EQ(after_first_label(dotted.target), "_zelkv1._udp.local.");
    EXPECT_EQ(prepend_label("a.b", "local."), "a\\.b.local.");
    EXPECT_TRUE(same_name("ABC.Local.", "abc.local."));
}

TEST(MdnsCodec, PacketsThatDoNotReadAreDroppedWhole) {
    // This takes 9 bytes, offsets 12 to 20: 1, "h", 5, "local", 0.
    const Bytes a_name = wire_name({"h", "local"});
    const Bytes good_a = cat({header(0, 1), a_name, fixed(type_a, 4), {10, 0, 0, 1}});
    // The packet that later cases cut or enlarge must itself read; otherwise their refusal would
    // prove nothing.
    ASSERT_TRUE(read(good_a));
    // A pointer at offset 12 naming a name that starts at 12: itself.
    const Bytes self_pointer = cat({header(0, 1), {0xc0, 12}, fixed(type_a, 4), {10, 0, 0, 1}});
    // Two names pointing at each other: offset 12 reads a label, then points forward to 16, which points back.
    const Bytes pair_loop = cat(
        {header(0, 2), {1, 'x', 0xc0, 16}, fixed(type_a, 4), {1, 2, 3, 4}, {0xc0, 12}, fixed(type_a, 4), {1, 2, 3, 4}});
    // A label that reads forward into the pointer that sent it there: 12 "x" then pointer back to 12.
    const Bytes forward_loop = cat({header(0, 1), {1, 'x', 0xc0, 12}, fixed(type_a, 4), {1, 2, 3, 4}});
    // A length byte of 64 is 0x40, whose top bits are 01, so the reader refuses it as a reserved
    // label kind; six bits cannot express a length over 63.
    Bytes long_label = cat({header(0, 1), {64}, Bytes(64, 'a'), {0}, fixed(type_a, 4), {1, 2, 3, 4}});
    Bytes long_name = header(0, 1);
    // Each label is valid by itself. The reader's count stands at 1 + 4 * 61 = 245 after four
    // labels and reaches 306 with the fifth, over the limit of 255.
    for (int i = 0; i < 5; ++i) long_name = cat({long_name, {60}, Bytes(60, 'a')});  // 305 bytes of name
    long_name = cat({long_name, {0}, fixed(type_a, 4), {1, 2, 3, 4}});
    Bytes oversized = good_a;
    // The added zeros lie behind the one counted record, so nothing but the size check can refuse
    // this packet.
    oversized.resize(max_packet + 1);
    // Five bytes hold priority, weight and half of the port, so reading the port runs past the
    // packet's end.
    const Bytes srv_short = cat({header(0, 1), a_name, fixed(type_srv, 5), {0, 0, 0, 0, 0x11}});
    // The data is declared as 7 bytes, but the three numbers take 6 and the name 3. The name
    // itself reads well; the refusal comes from ending two bytes past the declared data.
    const Bytes srv_name_past_data =
        cat({header(0, 1), a_name, fixed(type_srv, 7), {0, 0, 0, 0, 0x11, 0x51}, wire_name({"t"})});
    // The string claims 5 bytes where the record has 2 left.
    const Bytes txt_past_data = cat({header(0, 1), a_name, fixed(type_txt, 3), {5, 't', 'o'}});
    const Bytes a_wrong_length = cat({header(0, 1), a_name, fixed(type_a, 5), {1, 2, 3, 4, 5}});
    // The second record's name would start at the packet's end.
    const Bytes more_answers_than_sent = cat({header(0, 2), a_name, fixed(type_a, 4), {10, 0, 0, 1}});
    const Bytes reserved_label = cat({header(0, 1), {0x41, 'x', 0}, fixed(type_a, 4), {1, 2, 3, 4}});
    // The flags are 0x2800; shifted right by 11 they give 5, and the reader accepts just 0 there.
    const Bytes update_opcode = cat({{0, 0, 0x28, 0, 0, 0, 0, 1, 0, 0, 0, 0}, a_name, fixed(type_a, 4), {1, 2, 3, 4}});

    // clang-format off
    const std::pair<const char*, Bytes> cases[] = {
        {"empty", {}},
        {"header cut short", Bytes(good_a.begin(), good_a.begin() + 11)},
        {"record cut in its data", Bytes(good_a.begin(), good_a.end() - 1)},
        {"record cut in its name", Bytes(good_a.begin(), good_a.begin() + 15)},
        {"pointer cut in half", cat({header(0, 1), {0xc0}})},
        {"pointer to itself", self_pointer},
        {"pointers in a loop", pair_loop},
        {"pointer back into its own name", forward_loop},
        {"label over 63 bytes", long_label},
        {"name over 255 bytes", long_name},
        {"packet over 9000 bytes", oversized},
        {"SRV data too short", srv_short},
        {"SRV target past its data", srv_name_past_data},
        {"TXT string past its data", txt_past_data},
        {"A of five bytes", a_wrong_length},
        {"fewer records than counted", more_answers_than_sent},
        {"reserved label kind", reserved_label},
        {"not a standard query", update_opcode},
    };
    // clang-format on
    for (const auto& [what, bytes] : cases) EXPECT_FALSE(read(bytes)) << what;

    // A pointer back to an earlier name reads; so do records of other kinds and classes, which are skipped.
    const Bytes back_pointer =
        cat({header(0, 2), a_name, fixed(type_a, 4), {10, 0, 0, 1}, {0xc0, 12}, fixed(type_aaaa, 16), Bytes(16, 0xfd)});
    auto m = read(back_pointer);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->records.size(), 2u);
    // The second record's name is no more than a pointer to 12, so it takes the first record's
    // name.
    EXPECT_EQ(m->records[1].name, "h.local.");
    // The first record is skipped for its type, the second, an A record, for its class 3. The
    // second can be read just when skipping the first ends exactly after its 3 data bytes.
    const Bytes skipped =
        cat({header(0, 2), a_name, fixed(47, 3), {1, 2, 3}, a_name, {0, 1, 0, 3, 0, 0, 0, 1, 0, 4}, {1, 2, 3, 4}});
    m = read(skipped);
    ASSERT_TRUE(m);
    // Skipped records do not fail the packet: the message is there, but empty.
    EXPECT_TRUE(m->records.empty());
}

TEST(MdnsCodec, WritingRefusesWhatCannotBeEncoded) {
    Message m;
    // One byte over the label limit of 63.
    m.records.push_back(ptr(std::string(64, 'a') + ".local.", "x.local."));
    EXPECT_FALSE(write(m));
    // The two dots enclose an empty label, which on the wire would end the name early.
    m.records = {ptr("a..local.", "x.local.")};
    EXPECT_FALSE(write(m));
    Record txt = ptr("x.local.", "");
    txt.type = type_txt;
    // A TXT string's length has one byte, so 255 is the longest that can be written.
    txt.txt = {std::string(256, 't')};
    m.records = {txt};
    EXPECT_FALSE(write(m));
    // An empty TXT is written as one empty string, and reads back as that.
    txt.txt.clear();
    m.records = {txt};
    auto back = read(*write(m));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->records[0].txt, std::vector<std::string>{""});
}

}  // namespace
}  // namespace zelk::mdns
