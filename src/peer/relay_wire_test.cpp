/*
 * Messages made by the encoders go back through the matching readers here, and then a byte, a
 * length or a field is changed and a refusal is expected. Frames pass through read_all, which cuts
 * one stream into chunks so that a FrameReader meets heads and payloads split in different places.
 * The login test derives both id and signature from one seed, so signing and checking need no
 * stored keys. The upgrade tests treat HTTP heads as text: head_end finds where a head stops, then
 * the judging functions turn it into a status or an error.
 */
#include "peer/relay_wire.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <vector>

namespace zelk::relay {
namespace {

using namespace std::string_literals;

// Equal fills give equal seeds, so the keys derived from them are the same on every run.
std::array<std::uint8_t, 32> seed_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed;
    seed.fill(fill);
    return seed;
}

// An id is the Ed25519 public key of the seed. The secret half is dropped, because sign_login
// takes the seed itself.
Id id_of(const std::array<std::uint8_t, 32>& seed) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    // EXPECT is needed here: ASSERT returns without a value, which does not compile in a function
    // that returns an Id.
    EXPECT_EQ(crypto_sign_seed_keypair(pk, sk, seed.data()), 0);
    Id id;
    std::copy(pk, pk + 32, id.begin());
    return id;
}

// The frames taken before the stream ended or was refused. An empty failure means the reader
// reported no error, even if it still waits for more bytes.
struct Read {
    std::vector<Frame> frames;
    std::string failure;
};

// Feeds `bytes` in chunks of `chunk` bytes and takes every frame as soon as it is whole, through next() or, as the
// relay and its client do, through next_view(), copying each view before the next call.
Read read_all(std::string_view bytes, std::size_t chunk, bool views) {
    FrameReader reader;
    Read read;
    // The first failure ends the feeding. The chunk must not be 0, or the position would never
    // advance; substr shortens the last chunk to what is left.
    for (std::size_t at = 0; at < bytes.size() && read.failure.empty(); at += chunk) {
        reader.feed(bytes.substr(at, chunk));
        // One chunk may complete several frames, so the reader is drained before the next feed. An
        // error ends everything, while an empty optional only means that more bytes are needed.
        while (true) {
            if (views) {
                auto next = reader.next_view();
                if (!next) {
                    read.failure = next.error();
                    break;
                }
                if (!*next) break;
                read.frames.push_back(Frame{(*next)->type, std::string((*next)->payload)});
                continue;
            }
            auto next = reader.next();
            if (!next) {
                read.failure = next.error();
                break;
            }
            if (!*next) break;
            read.frames.push_back(std::move(**next));
        }
    }
    return read;
}

TEST(RelayFrames, WholeFramesComeOutOfAnyChunks) {
    Id to{};
    to[0] = 7;
    const Frame frames[] = {
        {Type::challenge, std::string(32, 'n')},
        {Type::ping, "12345678"},
        {Type::send, addressed_payload(to, std::string(max_datagram, 'd'))},
        {Type::error, ""},
        {Type::recv, addressed_payload(to, "r")},
        {Type::welcome, "[::1]:5"},
    };
    // Addressed frames are appended in place, as the relay client queues them; the rest are encoded.
    std::string stream;
    for (const auto& f : frames) {
        if (f.type == Type::send || f.type == Type::recv) {
            // Taking the payload apart first lets append_addressed build it again from id and
            // datagram. The later comparison with the original payload then covers both ways of
            // writing a frame.
            auto addressed = read_addressed(f.payload);
            ASSERT_TRUE(addressed.ok());
            append_addressed(stream, f.type, addressed->id, addressed->datagram);
        } else {
            stream += encode(f);
        }
    }
    for (bool views : {false, true}) {
        // A head is 4 bytes, so chunks of 1 and 3 cut it, 4 ends just after the first one, and 5
        // brings one payload byte along with it. The largest size feeds the whole stream at once.
        for (std::size_t chunk : {1u, 3u, 4u, 5u, 1200u, 1u << 20}) {
            auto read = read_all(stream, chunk, views);
            EXPECT_EQ(read.failure, "") << chunk << " " << views;
            // This stops the test on a wrong count, since the loop below indexes read.frames by
            // the expected frames.
            ASSERT_EQ(read.frames.size(), std::size(frames)) << chunk << " " << views;
            for (std::size_t i = 0; i < std::size(frames); ++i) {
                EXPECT_EQ(read.frames[i].type, frames[i].type) << chunk << " " << views;
                EXPECT_EQ(read.frames[i].payload, frames[i].payload) << chunk << " " << views;
            }
        }
    }
    // The head is the type, 8, then the length, 3, in three bytes with the high byte first. The
    // literal is split because a hex escape would take in the letters abc, and the s suffix keeps
    // its zero bytes.
    EXPECT_EQ(encode(Type::pong, "abc"),
              "\x08\x00\x00\x03"s
              "abc");
}

TEST(RelayFrames, BadHeadsStopTheReaderWithTheirReason) {
    // Here `frames` counts those delivered before the failure, so a good frame ahead of a bad head
    // must still come out.
    struct Case {
        std::string bytes;
        std::size_t frames;
        std::string failure;
    };
    // The first refused length is 0x010061, or 65633, so a payload of 65632 bytes must still pass.
    auto at_cap = encode(Type::recv, std::string(max_frame_payload, 'x'));
    // clang-format off
    const Case cases[] = {
        {at_cap, 1, ""},
        {"\x05\x01\x00\x61"s, 0, "frame too large"},            // max_frame_payload + 1
        {"\x07\xff\xff\xff"s, 0, "frame too large"},
        {"\x00"s, 0, "unknown frame type"},
        {"\x0a\x00\x00\x00"s, 0, "unknown frame type"},
        {encode(Type::ping, "12345678") + "\xff", 1, "unknown frame type"},
        // The bytes after a refused head are never read as the next frame.
        {"\x07\xff\xff\xff"s + encode(Type::ping, "12345678"), 0, "frame too large"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Feeding single bytes must give the same result as feeding all at once. The inputs that
        // end right after a bad type byte show that it is refused without waiting for the length.
        for (std::size_t chunk : {1u, 1u << 20}) {
            for (bool views : {false, true}) {
                auto read = read_all(c.bytes, chunk, views);
                EXPECT_EQ(read.frames.size(), c.frames) << c.bytes.size() << " " << chunk << " " << views;
                EXPECT_EQ(read.failure, c.failure) << c.bytes.size() << " " << chunk << " " << views;
            }
        }
    }
    // read_all stops feeding at a failure, so this reader is driven by hand: a valid ping fed
    // after the refusal must not revive it, and the first reason must come back.
    FrameReader reader;
    reader.feed("\x09\xff\xff\xff"s);
    EXPECT_FALSE(reader.next().ok());
    reader.feed(encode(Type::ping, "12345678"));
    auto again = reader.next();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "frame too large");
}

TEST(RelayFrames, AnAnnouncedLengthReservesNothing) {
    FrameReader reader;
    reader.feed(
        "\x05\x01\x00\x60"s
        "abc");
    // The head announces 0x010060 bytes, the largest length allowed, but only 3 have come. That is
    // a wait and not an error, and pending() counts just what was fed: 4 head bytes and 3 of
    // payload.
    auto next = reader.next();
    ASSERT_TRUE(next.ok());
    EXPECT_FALSE(next->has_value());
    EXPECT_EQ(reader.pending(), 7u);
}

TEST(RelayFrames, PayloadReaders) {
    Id id{};
    id[31] = 1;
    const auto payload = addressed_payload(id, "x");
    auto send = read_addressed(payload);  // its datagram is a view into the payload
    ASSERT_TRUE(send.ok());
    EXPECT_EQ(send->id, id);
    EXPECT_EQ(send->datagram, "x");
    // A datagram has from 1 to max_datagram bytes: the upper edge passes, while one byte more or
    // an empty one is refused. The last input is one byte short of an id.
    EXPECT_TRUE(read_addressed(addressed_payload(id, std::string(max_datagram, 'y'))).ok());
    EXPECT_FALSE(read_addressed(addressed_payload(id, std::string(max_datagram + 1, 'y'))).ok());
    EXPECT_FALSE(read_addressed(addressed_payload(id, "")).ok());
    EXPECT_FALSE(read_addressed(std::string(31, 'i')).ok());

    // These payloads are refused when their length is off by one: gone by a byte too many,
    // challenge by a byte too few.
    EXPECT_TRUE(read_gone(std::string(32, 'i')).ok());
    EXPECT_FALSE(read_gone(std::string(33, 'i')).ok());
    EXPECT_TRUE(read_challenge(std::string(32, 'n')).ok());
    EXPECT_FALSE(read_challenge(std::string(31, 'n')).ok());

    Signature sig;
    sig.fill(9);
    auto login = read_login(login_payload(id, sig));
    ASSERT_TRUE(login.ok());
    EXPECT_EQ(login->id, id);
    EXPECT_EQ(login->signature, sig);
    EXPECT_FALSE(read_login(login_payload(id, sig) + "x").ok());
}

TEST(RelayLogin, SignatureOverContextNonceAndId) {
    // sodium_init gives 1 when the library is already set up, so only a negative result is a
    // failure.
    ASSERT_GE(sodium_init(), 0);
    auto seed = seed_of(1);
    Nonce nonce;
    nonce.fill(0x42);
    Login login{id_of(seed), sign_login(nonce, seed)};
    auto message = login_message(nonce, login.id);
    // The signed message is 84 bytes: a 20-byte context, whose last byte is the zero after "v1",
    // then the nonce and the id.
    EXPECT_EQ(message.size(), 20u + 32 + 32);
    EXPECT_EQ(message.substr(0, 20), "zelk-relay login v1\0"s);
    EXPECT_TRUE(login_valid(nonce, login));

    // Each case departs from the accepted login in one part only, so its refusal can be put down
    // to that part.
    struct Case {
        const char* name;
        Nonce nonce;
        Login login;
    };
    Nonce other_nonce = nonce;
    other_nonce[0] ^= 1;
    Login flipped = login;
    flipped.signature[10] ^= 0x20;
    Login other_id = login;
    other_id.id = id_of(seed_of(2));
    Login small_order = login;
    small_order.id = {};  // the neutral element: no key, though a crafted signature might check against it
    small_order.id[0] = 1;
    const Case refused[] = {
        {"another nonce", other_nonce, login},
        {"a changed signature", nonce, flipped},
        {"another id", nonce, other_id},
        {"a small-order id", nonce, small_order},
    };
    for (const auto& c : refused) EXPECT_FALSE(login_valid(c.nonce, c.login)) << c.name;
}

TEST(RelayProbe, RequestsAndAnswers) {
    Token token;
    // Every position gets its own value, so a token read back shifted or reordered would not
    // compare equal.
    for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(i);
    auto request = probe_request(token);
    EXPECT_EQ(request.size(), 26u);
    EXPECT_EQ(read_probe_request(request), token);
    // Swapping the first 10 bytes keeps the length at 26, so that input can only fail on its
    // opening word. An answer must not pass as a request, and below a request must not pass as an
    // answer.
    for (const std::string& other : {request.substr(0, 25), request + "x", "zelk-probX" + request.substr(10),
                                     probe_answer(token, "1.2.3.4:5"), ""s}) {
        EXPECT_FALSE(read_probe_request(other).has_value()) << other.size();
    }

    auto answer = read_probe_answer(probe_answer(token, "[::1]:4433"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->token, token);
    EXPECT_EQ(answer->address, "[::1]:4433");
    // The address text must not be empty, hold a newline or exceed max_address_text.
    for (const std::string& other : {probe_answer(token, ""), probe_answer(token, "1.2.3.4:5\n"),
                                     probe_answer(token, std::string(max_address_text + 1, '1')), request}) {
        EXPECT_FALSE(read_probe_answer(other).has_value()) << other.size();
    }
}

TEST(RelayUpgrade, RequestsAreJudged) {
    auto ours = upgrade_request("/", "relay.test:4433");
    EXPECT_EQ(ours,
              "GET /relay HTTP/1.1\r\nHost: relay.test:4433\r\nConnection: Upgrade\r\nUpgrade: zelk-relay/1\r\n\r\n");
    // head_end gives the offset just past the blank line. Bytes that follow are not counted, and a
    // head lacking its last byte has no end yet.
    EXPECT_EQ(head_end(ours), ours.size());
    EXPECT_EQ(head_end(ours + "\x01"), ours.size());
    EXPECT_EQ(head_end(ours.substr(0, ours.size() - 1)), std::nullopt);
    struct Case {
        std::string head;
        int status;
    };
    // clang-format off
    const Case cases[] = {
        {ours, 101},
        {"GET /relay HTTP/1.1\r\nhost: x\r\nconnection: keep-alive, upgrade\r\nupgrade: ZELK-RELAY/1\r\n\r\n", 101},
        {upgrade_request("/a/", "x"), 404},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"GET /relay HTTP/1.1\r\nHost: x\r\n\r\n", 426},
        {"GET /relay HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", 426},
        {"GET /relay HTTP/1.1\r\nUpgrade: zelk-relay/1\r\n\r\n", 426},
        {"POST /relay HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: zelk-relay/1\r\n\r\n", 426},
        {"GET /relay\r\n\r\n", 426},
        {"\x16\x03\x01\x02"s, 426},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(judge_upgrade_request(c.head, "/relay"), c.status) << c.head;
}

TEST(RelayUpgrade, ResponsesAndRefusals) {
    EXPECT_TRUE(check_upgrade_response(upgrade_response()).ok());
    for (int status : {404, 426, 431}) {
        auto text = refusal(status);
        // The space after the number makes the whole status code count, not just its first digits.
        EXPECT_TRUE(text.starts_with("HTTP/1.1 " + std::to_string(status) + " ")) << text;
        EXPECT_NE(text.find("\r\nConnection: close\r\n"), std::string::npos) << text;
        auto end = head_end(text);
        ASSERT_TRUE(end.has_value());
        // The refusal is cut at head_end, so the client's check sees the head alone, and its error
        // must quote the status line.
        auto checked = check_upgrade_response(text.substr(0, *end));
        ASSERT_FALSE(checked.ok());
        EXPECT_TRUE(checked.error().starts_with("Relay refused the upgrade: \"HTTP/1.1 " + std::to_string(status)))
            << checked.error();
    }
    // "1010" starts with 101, so this fails unless the code is compared as a whole. The next
    // response has the right code but another protocol.
    EXPECT_FALSE(
        check_upgrade_response("HTTP/1.1 1010 x\r\nConnection: Upgrade\r\nUpgrade: zelk-relay/1\r\n\r\n").ok());
    EXPECT_FALSE(check_upgrade_response("HTTP/1.1 101 Switching\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n").ok());
}

}  // namespace
}  // namespace zelk::relay
