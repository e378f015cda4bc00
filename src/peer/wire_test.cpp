#include "peer/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace zelk::wire {
namespace {

// Feeds `bytes` in pieces of at most `piece` bytes, as a stream would, and collects the messages and the first
// failure.
struct Fed {
    std::vector<std::string> messages;
    std::string failure;
    std::size_t taken = 0;  // bytes the reader asked for and got
};

Fed feed(MessageReader& reader, std::string_view bytes, std::size_t piece) {
    Fed fed;
    while (fed.taken < bytes.size()) {
        auto space = reader.space();
        if (space.empty()) break;
        auto n = std::min({space.size(), piece, bytes.size() - fed.taken});
        std::memcpy(space.data(), bytes.data() + fed.taken, n);
        fed.taken += n;
        auto done = reader.filled(n);
        if (!done) {
            fed.failure = done.error();
            break;
        }
        if (*done) fed.messages.push_back(reader.take());
    }
    return fed;
}

TEST(StreamMessages, LengthsAndPayloadsInAnyPieces) {
    const std::string messages[] = {"", "0123456789", std::string(200000, 'x'), ""};
    std::string stream;
    for (const auto& m : messages) stream += head(m.size()) + m;
    for (std::size_t piece : {1u, 3u, 4u, 4096u, 1u << 20}) {
        MessageReader reader;
        auto fed = feed(reader, stream, piece);
        EXPECT_EQ(fed.failure, "");
        ASSERT_EQ(fed.messages.size(), 4u) << piece;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(fed.messages[i], messages[i]) << piece;
        EXPECT_TRUE(reader.between_messages());
    }
    EXPECT_EQ(head(0x01020304), std::string("\1\2\3\4", 4));
}

TEST(StreamMessages, TheCapIsInclusiveAndALargerLengthStopsTheReader) {
    MessageReader at_cap;
    auto field = head(max_message);
    std::memcpy(at_cap.space().data(), field.data(), 4);
    EXPECT_EQ(at_cap.filled(4).ok(), true);

    MessageReader reader;
    std::string stream = std::string("\x02\x00\x00\x01", 4) + head(3) + "abc";
    auto fed = feed(reader, stream, 64);
    EXPECT_EQ(fed.failure, "Zelk frame too large: 33554433");
    EXPECT_EQ(fed.taken, 4u);  // what follows the length is never read as a length
    EXPECT_TRUE(reader.stopped());
    EXPECT_TRUE(reader.space().empty());
    EXPECT_EQ(reader.filled(0).error(), "Zelk receive stream is closed");
}

TEST(StreamMessages, BuffersGrowWithArrivalsNotWithTheAnnouncedLength) {
    MessageReader reader;
    auto field = head(max_message);
    std::memcpy(reader.space().data(), field.data(), 4);
    ASSERT_FALSE(*reader.filled(4));
    EXPECT_LE(reader.space().size(), 64u << 10);
    std::size_t have = 0;
    while (have < (4u << 20)) {
        auto space = reader.space();
        // Nothing but the first stretch before bytes came; then at most 1 MiB, or what has come.
        EXPECT_LE(space.size(), have == 0 ? std::size_t{64u << 10} : std::max<std::size_t>(have, 1u << 20)) << have;
        have += space.size();
        ASSERT_FALSE(*reader.filled(space.size()));
    }
    EXPECT_FALSE(reader.between_messages());
    reader.drop();  // the stream ended inside the payload
    EXPECT_TRUE(reader.between_messages());
    EXPECT_EQ(reader.space().size(), 4u);
}

}  // namespace
}  // namespace zelk::wire
