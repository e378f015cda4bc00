/*
 * Checks the id texts, the base32 codec, white-space trimming and SecretKey against fixed vectors,
 * mostly as tables of input and expected result. Two helpers turn hexadecimal constants into bytes
 * through libsodium, so expected values do not depend on the parser being tested. The tests share
 * only one public key constant and can run in any order. Loops print the failing input where the
 * assertion alone would not identify it.
 */
#include "peer/ids.h"

#include "peer/test_ids.h"

#include <gtest/gtest.h>
#include <sodium.h>

namespace zelk {
namespace {

// The output is sized first, two digits to a byte, because sodium_hex2bin writes into a buffer it
// is given. The null arguments mean that no separators are skipped and no end position is
// reported.
std::string from_hex(std::string_view hex) {
    std::string out(hex.size() / 2, '\0');
    sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex.data(), hex.size(), nullptr, nullptr,
                   nullptr);
    return out;
}

// Expects exactly 64 digits: the copy runs for as long as the decoded bytes do, while Id has room
// for 32. No validity check is made here.
Id id_of(std::string_view hex) {
    Id id;
    auto bytes = from_hex(hex);
    std::copy(bytes.begin(), bytes.end(), id.begin());
    return id;
}

constexpr std::string_view test1_public = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// RFC 8032 section 7.1, tests 1 to 3: the seed gives the public key, and signing with it gives the signature.
TEST(EndpointIds, SeedsGiveTheRfc8032Keys) {
    struct Case {
        std::string_view secret, public_key, message, signature;
    };
    const Case cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", test1_public, "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595b"
         "be24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb430"
         "2aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716e"
         "d28dc027beceea1ec40a"},
    };
    for (const auto& c : cases) {
        SecretKey secret(from_hex(c.secret));
        EXPECT_EQ(id_text(secret.id()), c.public_key);
        EXPECT_TRUE(valid_id(secret.id()));

        unsigned char pk[32], sk[64], signature[64];
        // SecretKey gives out only its seed, while signing needs libsodium's expanded 64-byte key,
        // so the pair is derived again from bytes().
        crypto_sign_seed_keypair(pk, sk, secret.bytes().data());
        auto message = from_hex(c.message);
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                             sk);
        // Ed25519 signatures are deterministic, so the same seed and message must reproduce the
        // published bytes exactly.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(signature), 64), from_hex(c.signature)) << c.public_key;
    }
}

TEST(EndpointIds, TextsAndShortIds) {
    auto id = id_of(test1_public);
    EXPECT_EQ(id_text(id), test1_public);
    EXPECT_EQ(short_id(id), "d75a980182");
    auto [hex, upper, base32, base32_lower] = testing_ids::spellings(id);
    // Fatal on purpose: the table below cuts this text at 51 letters and relies on its length.
    ASSERT_EQ(base32.size(), 52u);

    struct Case {
        std::string text;
        bool reads;
    };
    // Each refused row stops at a different stage. The 63- and 65-digit texts match neither
    // length, the "g" and "1" rows fail on a single character, and the three all-digit rows of 64
    // decode fully and are refused only by valid_id.
    const Case cases[] = {
        {std::string(test1_public), true},
        {upper, true},
        {base32, true},
        {base32_lower, true},
        {" " + std::string(test1_public), false},  // read_id itself trims nothing
        {std::string(test1_public.substr(0, 63)), false},
        {std::string(test1_public) + "0", false},
        {std::string(test1_public.substr(0, 63)) + "g", false},
        {base32.substr(0, 51) + "1", false},                                          // outside the alphabet
        {"0100000000000000000000000000000000000000000000000000000000000000", false},  // the identity: small order
        {std::string(64, '0'), false},                                                // order 4
        {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // not canonical
        {"", false},
    };
    for (const auto& c : cases) {
        auto read = read_id(c.text);
        EXPECT_EQ(read.has_value(), c.reads) << c.text;
        if (read) {
            EXPECT_EQ(*read, id) << c.text;
        }
    }
}

TEST(EndpointIds, ParseTrimsUnicodeSpaceAndNamesTheFault) {
    auto id = id_of(test1_public);
    // Mixes one-, two- and three-byte spaces on both sides, so trimming has to repeat and has to
    // remove whole UTF-8 characters.
    EXPECT_EQ(*parse_id("\u00a0\t " + std::string(test1_public) + "\u3000\n"), id);
    // "abc" fails on its length, while the 64 zeros below have the right length and digits and
    // fail as a key, which covers both messages.
    EXPECT_EQ(parse_id("abc").error(), "invalid Zelk endpoint id: expected 64 hexadecimal digits or 52 base32 letters");
    EXPECT_EQ(parse_id(std::string(64, '0')).error(), "invalid Zelk endpoint id: not an Ed25519 public key");
    // Only the ends are trimmed; the space between x and y stays.
    EXPECT_EQ(trim_space("\u2028 x y\u00a0"), "x y");
    EXPECT_EQ(trim_space("   "), "");
}

TEST(EndpointIds, Base32FollowsRfc4648WithoutPadding) {
    // Zero to six bytes cover each possible remainder modulo five, and so each number of left-over
    // bits the encoder can meet.
    const std::pair<std::string_view, std::string_view> vectors[] = {{"", ""},
                                                                     {"f", "MY"},
                                                                     {"fo", "MZXQ"},
                                                                     {"foo", "MZXW6"},
                                                                     {"foob", "MZXW6YQ"},
                                                                     {"fooba", "MZXW6YTB"},
                                                                     {"foobar", "MZXW6YTBOI"}};
    for (auto [plain, coded] : vectors) {
        EXPECT_EQ(base32_encode(plain), coded);
        EXPECT_EQ(base32_decode(coded), std::string(plain));
    }
    EXPECT_EQ(base32_decode("mzxw6ytboi"), "foobar");
    // Lengths no encoding has, characters outside the alphabet, and "MZ", whose last letter leaves a bit set.
    for (std::string_view bad : {"M", "MZX", "MZXW6Y", "MZ=", "MZ ", "MZ1Q", "MZ8Q", "MZ"}) {
        EXPECT_FALSE(base32_decode(bad)) << bad;
    }
}

TEST(SecretKeys, CompareByValueAndWipeOnDestruction) {
    // c differs from a in its last byte only, so a comparison that stopped short of the end would
    // be caught.
    SecretKey a(std::string(32, '\1')), b(std::string(32, '\1')), c(std::string(31, '\1') + '\2');
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);

    // The key is built in a buffer the test owns, so its bytes can still be inspected after the
    // destructor has run. The non-zero fill makes sure that zeros found later come from the wipe.
    alignas(SecretKey) unsigned char storage[sizeof(SecretKey)];
    auto* key = new (storage) SecretKey(std::string(32, '\x5a'));
    key->~SecretKey();
    for (auto byte : storage) EXPECT_EQ(byte, 0);
}

}  // namespace
}  // namespace zelk
