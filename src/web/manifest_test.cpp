/*
 * Checks the manifest reader, the path and URL helpers, the signature check and the key decoding
 * against accepted and refused input. The manifest cases start mainly from one valid JSON text
 * built by manifest_text, with members swapped for raw JSON. The signature tests share a fixture
 * that makes new key pairs and signs that same text before each test; they then vary the bytes,
 * the signature file or the keys. Manifest errors are compared word for word, apart from the
 * reader's column numbers, so changing a message in the manifest code means changing it here.
 */
#include "web/manifest.h"

#include "log_capture.h"

#include "common/base64.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// 64 digits, exactly what a hash needs after "sha256-". The refused hashes below derive from it:
// substr(1) leaves 63 digits, an added "0" makes 65, and substr(1) with a "g" has the right length
// but one character that is no digit.
const std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A valid remote manifest with some members replaced by raw JSON text; an empty text leaves the member out.
// Members keep the order of the format table; `extra` is appended raw.
std::string manifest_text(std::vector<std::pair<std::string, std::string>> changes = {}, std::string extra = "") {
    // Strings carry their own quotes, so a case can put a number, null or an array where a string
    // belongs. Unchanged, these members pass parse_manifest, which leaves the replaced one as the
    // cause of a failure.
    std::vector<std::pair<std::string, std::string>> members = {
        {"format", R"("dremmodb.tolvo.web")"},
        {"formatVersion", "1"},
        {"channel", R"("stable")"},
        {"version", R"("2024.5.1")"},
        {"buildNumber", "7"},
        {"minShellVersion", "1"},
        {"entry", R"("index.html")"},
        {"archive", R"({"path":"builds/7.zip","hash":"sha256-)" + hex64 + R"(","size":1234})"}};
    for (auto& [key, value] : changes) {
        for (auto& member : members) {
            // A key that matches no member changes nothing and gives no error, so a misspelt key
            // would silently test the valid manifest. New members go in through `extra`, with
            // their own leading comma.
            if (member.first == key) member.second = value;
        }
    }
    std::string out = "{";
    for (const auto& [key, value] : members) {
        if (value.empty()) continue;
        // The size is 1 while only the brace is written, so the comma depends on the output and
        // not on the member's position. With "format" left out, "formatVersion" comes first and
        // still gets no comma before it.
        if (out.size() > 1) out += ",";
        out += "\"" + key + "\":" + value;
    }
    out += extra + "}";
    return out;
}

std::string archive_text(std::string path, std::string hash, std::string size) {
    return R"({"path":)" + path + R"(,"hash":)" + hash + R"(,"size":)" + size + "}";
}

TEST(ManifestRead, ReadsEveryField) {
    auto read = ota::parse_manifest(manifest_text(), true);
    ASSERT_TRUE(read) << read.error();
    const ota::Manifest expected{"dremmodb.tolvo.web",
                                 1,
                                 "stable",
                                 "2024.5.1",
                                 7,
                                 1,
                                 "index.html",
                                 ota::ArchiveInfo{"builds/7.zip", "sha256-" + hex64, 1234}};
    EXPECT_EQ(*read, expected);
}

// The prefix of an error tells the stage: "manifest: " when the reader could not turn the text
// into a Manifest, "manifest is invalid: " when it could and the values then broke the rules. The
// reader stops at one message, while the check gathers its problems.
TEST(ManifestRead, EachRuleAndItsText) {
    const std::string valid = "";
    const std::string invalid = "manifest is invalid: ";
    const std::string h = "\"sha256-" + hex64 + "\"";
    struct Case {
        std::string text;
        bool archive_required;
        std::string failure;  // empty: valid
    };
    // The build numbers probe two limits. 9007199254740992 is 2^53 and passes; one more is refused
    // by the check. 18446744073709551615 still fits 64 bits and so reaches the check, while
    // 18446744073709551616 does not fit, is taken as floating point and fails in the reader. In
    // the case that breaks every rule, version is reported after minShellVersion: messages follow
    // the order of the check, not that of the JSON.
    const Case cases[] = {
        {manifest_text({{"format", R"("dremmodb.tolvo.app")"}}), true, invalid + "format must be dremmodb.tolvo.web"},
        {manifest_text({{"formatVersion", "2"}}), true, invalid + "formatVersion must be 1"},
        {manifest_text({{"formatVersion", "0"}}), true, invalid + "formatVersion must be 1"},
        {manifest_text({{"version", R"("")"}}), true, invalid + "version must be a string"},
        {manifest_text({{"buildNumber", "0"}}), true, invalid + "buildNumber must be a positive integer"},
        {manifest_text({{"buildNumber", "9007199254740993"}}), true,
         invalid + "buildNumber must be a positive integer"},
        {manifest_text({{"buildNumber", "18446744073709551615"}}), true,
         invalid + "buildNumber must be a positive integer"},
        {manifest_text({{"buildNumber", "9007199254740992"}}), true, valid},
        {manifest_text({{"buildNumber", "1"}}), true, valid},
        {manifest_text({{"minShellVersion", "0"}}), true, invalid + "minShellVersion must be a positive integer"},
        {manifest_text({{"minShellVersion", "2"}}), true, valid},  // valid; the shell just never runs it
        {manifest_text({{"entry", R"("/index.html")"}}), true, invalid + "entry must be a relative path"},
        {manifest_text({{"entry", R"("../index.html")"}}), true, invalid + "entry must be a relative path"},
        {manifest_text({{"entry", R"("")"}}), true, invalid + "entry must be a relative path"},
        {manifest_text({{"entry", R"("app\\index.html")"}}), true, invalid + "entry must be a relative path"},
        {manifest_text({{"entry", R"("app/index.html")"}}), true, valid},
        {manifest_text({{"archive", archive_text(R"("../7.zip")", h, "1")}}), true,
         invalid + "archive.path must be a relative path"},
        {manifest_text({{"archive", archive_text(R"("/7.zip")", h, "1")}}), true,
         invalid + "archive.path must be a relative path"},
        {manifest_text({{"archive", archive_text(R"("7.zip")", "\"sha256-" + std::string(64, 'A') + "\"", "1")}}), true,
         invalid + "archive.hash must be sha256-<hex>"},
        {manifest_text({{"archive", archive_text(R"("7.zip")", "\"sha256-" + hex64.substr(1) + "\"", "1")}}), true,
         invalid + "archive.hash must be sha256-<hex>"},
        {manifest_text({{"archive", archive_text(R"("7.zip")", "\"sha256-" + hex64 + "0\"", "1")}}), true,
         invalid + "archive.hash must be sha256-<hex>"},
        {manifest_text({{"archive", archive_text(R"("7.zip")", "\"SHA256-" + hex64 + "\"", "1")}}), true,
         invalid + "archive.hash must be sha256-<hex>"},
        {manifest_text({{"archive", archive_text(R"("7.zip")", "\"sha256-" + hex64.substr(1) + "g\"", "1")}}), true,
         invalid + "archive.hash must be sha256-<hex>"},
        {manifest_text({{"archive", archive_text(R"("7.zip")", h, "0")}}), true,
         invalid + "archive.size must be a positive integer"},
        {manifest_text({{"archive", archive_text(R"("a//7.zip")", R"("md5-x")", "0")}}), true,
         invalid + "archive.path must be a relative path, archive.hash must be sha256-<hex>, "
                   "archive.size must be a positive integer"},
        // Missing archive: refused only when required; null is the same as absent.
        {manifest_text({{"archive", ""}}), true, invalid + "archive is missing"},
        {manifest_text({{"archive", ""}}), false, valid},
        {manifest_text({{"archive", "null"}}), true, invalid + "archive is missing"},
        {manifest_text({{"archive", "null"}}), false, valid},
        // A present archive is checked even when none is required.
        {manifest_text({{"archive", archive_text(R"("7.zip")", h, "0")}}), false,
         invalid + "archive.size must be a positive integer"},
        // Every problem, in the order of the check.
        {manifest_text({{"format", R"("x")"}, {"buildNumber", "0"}}), true,
         invalid + "format must be dremmodb.tolvo.web, buildNumber must be a positive integer"},
        {manifest_text({{"format", R"("x")"},
                        {"formatVersion", "3"},
                        {"version", R"("")"},
                        {"buildNumber", "0"},
                        {"minShellVersion", "0"},
                        {"entry", R"("./index.html")"},
                        {"archive", ""}}),
         true,
         invalid +
             "format must be dremmodb.tolvo.web, formatVersion must be 1, buildNumber must be a positive integer, "
             "minShellVersion must be a positive integer, version must be a string, entry must be a relative path, "
             "archive is missing"},
        // Reader failures: "manifest: " and the reader's text.
        {manifest_text({{"entry", ""}}), true, "manifest: missing field `entry`"},
        {manifest_text({{"format", ""}}), false, "manifest: missing field `format`"},
        {manifest_text({{"archive", R"({"path":"7.zip","hash":)" + h + "}"}}), true, "manifest: missing field `size`"},
        {manifest_text({{"version", "5"}}), true, "manifest: invalid type: integer `5`, expected a string"},
        {manifest_text({{"version", "null"}}), true, "manifest: invalid type: null, expected a string"},
        {manifest_text({{"channel", "5"}}), true, "manifest: invalid type: integer `5`, expected a string"},
        {manifest_text({{"buildNumber", "1.5"}}), true, "manifest: invalid type: floating point `1.5`, expected u64"},
        {manifest_text({{"buildNumber", "7.0"}}), true, "manifest: invalid type: floating point `7.0`, expected u64"},
        {manifest_text({{"buildNumber", "-3"}}), true, "manifest: invalid value: integer `-3`, expected u64"},
        {manifest_text({{"buildNumber", "18446744073709551616"}}), true,
         "manifest: invalid type: floating point `18446744073709552000.0`, expected u64"},
        {manifest_text({{"archive", "[]"}}), true,
         "manifest: invalid length 0, expected struct ArchiveInfo with 3 elements"},
        {manifest_text({{"archive", R"("7.zip")"}}), true,
         "manifest: invalid type: string \"7.zip\", expected struct ArchiveInfo"},
        {"5", false, "manifest: invalid type: integer `5`, expected struct Manifest"},
        {"", false, "manifest: EOF while parsing a value at line 1 column 0"},
        {manifest_text({}, R"(,"Format":"x")"), true, valid},  // keys are case-sensitive; unknown keys ignored
        {manifest_text({}, R"(,"notes":{"any":[1,2]})"), true, valid},
        {manifest_text({}, R"(,"version":"again")"), true, "manifest: duplicate field `version` at line 1 column "},
        {manifest_text() + "{}", true, "manifest: trailing characters at line 1 column "},
        {manifest_text() + " \r\n\t", true, valid},
        {"\xEF\xBB\xBF" + manifest_text(), true, "manifest: expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto read = ota::parse_manifest(c.text, c.archive_required);
        if (c.failure.empty()) {
            EXPECT_TRUE(read) << c.text << "\n" << read.error();
        } else if (c.failure.ends_with("column ")) {  // the reader's position is its own business
            // ASSERT, not EXPECT, because the next line reads the error, which is there only after
            // a failure. The expected text is a prefix, since the column moves with the length of
            // the manifest.
            ASSERT_FALSE(read) << c.text;
            EXPECT_TRUE(read.error().starts_with(c.failure)) << c.text << "\n" << read.error();
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_EQ(read.error(), c.failure) << c.text;
        }
    }
}

TEST(ManifestRead, ChannelIsOptionalAndNullable) {
    for (const auto& text : {manifest_text({{"channel", ""}}), manifest_text({{"channel", "null"}})}) {
        auto read = ota::parse_manifest(text, true);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->channel, std::nullopt);
    }
}

TEST(ManifestRead, BundledManifestWithoutArchive) {
    const auto text = manifest_text({{"archive", ""}});
    auto read = ota::parse_manifest(text, false);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->archive, std::nullopt);
    EXPECT_EQ(read->build_number, 7u);
}

TEST(ManifestRead, ArrayOfValuesForm) {
    const std::string archive = R"(["7.zip","sha256-)" + hex64 + R"(",9])";
    // The values stand in the order of Manifest's fields, so a channel that is not given still
    // needs null to hold the third place. The closing bracket is left off so that the array can
    // end after seven values or go on with the archive as the eighth.
    const std::string head = R"(["dremmodb.tolvo.web",1,null,"1.0",7,1,"index.html")";
    auto full = ota::parse_manifest(head + "," + archive + "]", true);
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->archive, (ota::ArchiveInfo{"7.zip", "sha256-" + hex64, 9}));
    EXPECT_EQ(full->channel, std::nullopt);

    // The archive, last, may be left off; any other value may not.
    auto without_archive = ota::parse_manifest(head + "]", false);
    ASSERT_TRUE(without_archive) << without_archive.error();
    EXPECT_EQ(without_archive->entry, "index.html");
    // Seven values are enough for the reader, which leaves archive empty. The refusal comes from
    // the later check, hence the other prefix.
    EXPECT_EQ(ota::parse_manifest(head + "]", true).error(), "manifest is invalid: archive is missing");
    EXPECT_EQ(ota::parse_manifest(R"(["dremmodb.tolvo.web",1,null,"1.0",7,1])", false).error(),
              "manifest: invalid length 6, expected struct Manifest with 8 elements");
    // Eight values fill the struct, so the added 1 is the ninth. Unknown keys are ignored in an
    // object, but surplus values in an array are refused.
    EXPECT_EQ(ota::parse_manifest(head + "," + archive + ",1]", true).error(),
              "manifest: invalid length 9, expected fewer elements in array");
}

TEST(ManifestPaths, SafeRelativePaths) {
    struct Case {
        const char* path;
        bool safe;
    };
    // Segments are compared whole: "..a/b" and "a.." pass because no segment is exactly "..",
    // while "a/.." has one. A slash at the end, as in "a/", leaves an empty last segment and is
    // refused like the empty middle of "a//b".
    const Case cases[] = {
        {"index.html", true}, {"assets/app.js", true}, {"a/b/c.js", true}, {"..a/b", true},        {"a..", true},
        {".hidden", true},    {"a b/c d", true},       {"", false},        {"/index.html", false}, {"a//b", false},
        {"a/", false},        {"./a", false},          {"a/./b", false},   {"a/../b", false},      {"..", false},
        {".", false},         {"../x", false},         {"a\\b", false},    {"\\a", false},         {"/", false},
        {"a/..", false},      {"//a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ota::is_safe_relative_path(c.path), c.safe) << c.path;
    // A NUL would cut the path short in the file system: "..\0x" must not pass as a plain name.
    EXPECT_FALSE(ota::is_safe_relative_path(std::string_view("..\0x", 4)));
    // The length is given because a string_view made from the bare literal would stop at the NUL:
    // "index.html" is 10 characters and the NUL is the eleventh. Even at the very end it is
    // refused.
    EXPECT_FALSE(ota::is_safe_relative_path(std::string_view("index.html\0", 11)));
}

TEST(ManifestPaths, SiblingUrl) {
    const std::string manifest = "https://updates.tolvo.app/web/stable/tolvo-web-bundle.json";
    EXPECT_EQ(*ota::sibling_url(manifest, ota::signature_file_name),
              "https://updates.tolvo.app/web/stable/tolvo-web-bundle.json.sig");
    // The name is joined as it stands, so its own '/' adds a folder below "stable/"; only the
    // manifest's file name is replaced.
    EXPECT_EQ(*ota::sibling_url(manifest, "web/app.zip"), "https://updates.tolvo.app/web/stable/web/app.zip");
    EXPECT_EQ(*ota::sibling_url("https://h/", "x"), "https://h/x");
    EXPECT_EQ(*ota::sibling_url("/", "x"), "/x");
    auto no_path = ota::sibling_url("tolvo-web-bundle.json", "x");
    ASSERT_FALSE(no_path);
    EXPECT_EQ(no_path.error(), "manifest URL has no path");
}

TEST(ManifestBuild, BuildFromManifest) {
    auto manifest =
        ota::parse_manifest(manifest_text({{"entry", R"("app/start.html")"}, {"minShellVersion", "1"}}), true);
    ASSERT_TRUE(manifest) << manifest.error();
    // Folder and source come from the call, the other four values from the manifest. Because the
    // entry differs from the usual "index.html", a default value could not pass for it.
    EXPECT_EQ(
        ota::build_from_manifest(*manifest, "/cache/tolvo-web/builds/7", ota::BuildSource::Downloaded),
        (ota::Build{"/cache/tolvo-web/builds/7", "2024.5.1", 7, ota::BuildSource::Downloaded, "app/start.html", 1}));
}

// ---- signatures and keys ----

std::string b64(const unsigned char* bytes, std::size_t n) {
    return common::base64::encode(std::string_view(reinterpret_cast<const char*>(bytes), n));
}

// The text with the lowest bit of the symbol at `index` set: for the last symbol before the padding, an unused bit,
// so the same bytes in a non-canonical text.
std::string with_unused_bit(std::string text, std::size_t index) {
    // A symbol's position in the alphabet is its six-bit value, so `| 1` sets the lowest bit: 'A'
    // (0) becomes 'B' (1). An odd symbol would stay as it is, but the last one before the padding
    // of a canonical text is even. The index must not point at '=', which the alphabet does not
    // hold.
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    text[index] = alphabet[alphabet.find(text[index]) | 1];
    return text;
}

// The arguments go into the JSON unescaped, so white space has to be passed as a JSON escape, and
// a quote inside an argument would end the string early.
std::string signature_file(std::string_view signature, std::string_view alg = "ed25519") {
    return R"({"alg":")" + std::string(alg) + R"(","signature":")" + std::string(signature) + "\"}";
}

// gtest builds a new fixture and runs SetUp for each test, so the keys and the signature differ
// every time. Tests may rely on their lengths and on which key belongs to which signature, not on
// particular bytes.
class SignatureCheck : public ::testing::Test {
protected:
    struct Pair {
        ota::PublicKey public_key;
        unsigned char secret[crypto_sign_SECRETKEYBYTES];
    };
    void SetUp() override {
        // sodium_init gives 0 the first time, 1 when the library is already set up and -1 on
        // failure, so the repeat in a later test passes. It has to come before the first key is
        // made.
        ASSERT_GE(sodium_init(), 0);
        crypto_sign_keypair(signer_.public_key.data(), signer_.secret);
        crypto_sign_keypair(other_.public_key.data(), other_.secret);
        // The string that sign returns lives until the end of this statement, long enough for
        // copy_n to read through its begin().
        std::copy_n(sign(manifest_, signer_).begin(), crypto_sign_BYTES, signature_);
    }
    static std::string sign(std::string_view message, const Pair& pair) {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                             pair.secret);
        return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
    }
    std::string signature_text() const { return b64(signature_, sizeof signature_); }
    bool verify(std::string_view manifest, std::string_view file, std::vector<ota::PublicKey> keys) const {
        return ota::verify_signature(manifest, file, keys);
    }

    const std::string manifest_ = manifest_text();
    Pair signer_, other_;
    unsigned char signature_[crypto_sign_BYTES];
};

TEST_F(SignatureCheck, VerifiesTheExactBytesWithAnyKey) {
    const auto file = signature_file(signature_text());
    EXPECT_TRUE(verify(manifest_, file, {signer_.public_key}));
    EXPECT_TRUE(verify(manifest_, file, {other_.public_key, signer_.public_key}));  // the second key of two
    EXPECT_FALSE(verify(manifest_, file, {other_.public_key}));
    EXPECT_FALSE(verify(manifest_, file, {}));

    std::string flipped = manifest_;
    // Byte 10 is the opening quote of the value of "format"; the flipped bit turns '"' (0x22) into
    // '#' (0x23). The text is no longer JSON, but the refusal wanted here is that of the
    // signature, which is judged on the bytes alone.
    flipped[10] ^= 0x01;
    EXPECT_FALSE(verify(flipped, file, {signer_.public_key}));
    // The same JSON with other white space is other bytes.
    EXPECT_FALSE(verify(manifest_ + "\n", file, {signer_.public_key}));
    EXPECT_FALSE(verify(" " + manifest_, file, {signer_.public_key}));
}

TEST_F(SignatureCheck, SignatureFileRules) {
    const std::string sig = signature_text();
    // 64 bytes: the symbol before "==" carries 2 bits and 4 unused ones, which the canonical text leaves zero.
    ASSERT_EQ(sig.substr(sig.size() - 2), "==");
    // The text has 88 characters: 63 bytes fill 84, the last byte takes the two at 84 and 85, and
    // "==" ends it. So size() - 3 is 85, the symbol with the unused bits.
    const std::string non_canonical = with_unused_bit(sig, sig.size() - 3);
    ASSERT_FALSE(common::base64::decode(non_canonical));

    // Both encode to correct base64, so only the count of decoded bytes can refuse them. The long
    // one is the real signature with a zero byte after it, which must not be cut down to 64.
    unsigned char short_sig[63] = {}, long_sig[65] = {};
    std::copy_n(signature_, 63, short_sig);
    std::copy_n(signature_, 64, long_sig);
    struct Case {
        std::string file;
        bool verifies;
    };
    // White space is forgiven around the signature but not in alg, which is compared exactly. The
    // unknown "keyId" and another order of keys do no harm, while a repeated "alg" is refused even
    // with the same value. The "\\n" in these literals reaches the reader as a JSON escape and
    // becomes a line feed only when the string is decoded.
    const Case cases[] = {
        {signature_file(sig), true},
        {signature_file(" \\n\\t" + sig + "\\r\\n "), true},  // white space around the text (JSON escapes)
        {R"({"signature":")" + sig + R"(","alg":"ed25519","keyId":"k1"})", true},
        {R"(["ed25519",")" + sig + R"("])", true},  // the array-of-values form
        {signature_file(sig) + "\n", true},
        {signature_file(sig, "Ed25519"), false},
        {signature_file(sig, "ed25519 "), false},
        {signature_file(sig, "ED25519"), false},
        {signature_file(sig, "ed448"), false},
        {signature_file(non_canonical), false},
        {signature_file(sig.substr(0, sig.size() - 2)), false},               // padding left off
        {signature_file(sig.substr(0, 40) + "\\n" + sig.substr(40)), false},  // white space inside
        {signature_file(b64(short_sig, 63)), false},
        {signature_file(b64(long_sig, 65)), false},
        {signature_file(""), false},
        {R"({"alg":"ed25519"})", false},
        {R"({"signature":")" + sig + R"("})", false},
        {R"({"alg":"ed25519","alg":"ed25519","signature":")" + sig + R"("})", false},
        {signature_file(sig) + "{}", false},
        {R"({"alg":"ed25519","signature":null})", false},
        {"", false},
        {"not json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(verify(manifest_, c.file, {signer_.public_key}), c.verifies) << c.file;
}

TEST_F(SignatureCheck, StrictVerification) {
    // S + L encodes the same scalar as S; strict verification refuses the non-canonical form.
    static const unsigned char group_order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    unsigned char malleated[crypto_sign_BYTES];
    std::copy_n(signature_, sizeof malleated, malleated);
    unsigned carry = 0;
    // Adds the group order L to S, which fills bytes 32 to 63 with the lowest byte first; R before
    // it stays as signed. A sum of 0xff + 0xed is 0x1ec: 0xec is stored and 1 carried on. S is
    // below L and 2L is below 2^254, so the result fits 32 bytes and the last carry is 0.
    for (int i = 0; i < 32; ++i) {
        unsigned sum = malleated[32 + i] + group_order[i] + carry;
        malleated[32 + i] = static_cast<unsigned char>(sum);
        carry = sum >> 8;
    }
    // L times the base point is the neutral element, so the verification equation still holds for
    // S + L. Only the range check on S can refuse this signature.
    EXPECT_FALSE(verify(manifest_, signature_file(b64(malleated, sizeof malleated)), {signer_.public_key}));

    // A key that is no curve point, or of small order, never verifies, and does not stop the next key.
    ota::PublicKey identity{};  // the neutral element: y = 1
    identity[0] = 1;
    ota::PublicKey not_a_point{};
    not_a_point[0] = 2;  // y = 2 has no x on the curve
    const auto file = signature_file(signature_text());
    EXPECT_FALSE(verify(manifest_, file, {identity, not_a_point}));
    // The order matters: both bad keys come first, so the check has to go on past them to reach
    // the one that fits.
    EXPECT_TRUE(verify(manifest_, file, {identity, not_a_point, signer_.public_key}));
}

// ---- verification keys ----

TEST(SignatureKeys, DecodeKeysKeepsValidKeysInOrder) {
    ota::PublicKey first, second;
    // first counts up from 0 to 31 and second down from 255 to 224, so they differ in every byte
    // and the result shows which text a key came from. They need not be curve points, as
    // decode_keys asks only for canonical base64 of 32 bytes.
    for (std::size_t i = 0; i < 32; ++i) {
        first[i] = static_cast<unsigned char>(i);
        second[i] = static_cast<unsigned char>(255 - i);
    }
    const std::string a = b64(first.data(), 32), b = b64(second.data(), 32);
    // 30 bytes fill 40 symbols, the last two bytes take three more and one "=" ends the text. That
    // puts the last data symbol at index 42, the one altered below.
    ASSERT_EQ(a.size(), 44u);
    const std::string non_canonical = with_unused_bit(a, 42);  // 32 bytes: the symbol before "=" has 2 unused bits
    ASSERT_FALSE(common::base64::decode(non_canonical));
    // 31 and 33 bytes also encode to 44 characters, so the length of the text cannot tell them
    // from a key; only the decoded length does.
    unsigned char bytes31[31] = {}, bytes33[33] = {};
    const std::string texts[] = {
        b + "\n",                                        // a line feed at the end is trimmed
        b64(bytes31, 31),                                // 31 bytes: skipped
        "  \t" + a + "\r\n",                             // ASCII white space on both sides
        b64(bytes33, 33),                                // 33 bytes: skipped
        non_canonical,                                   // skipped
        a.substr(0, 43),                                 // padding left off: skipped
        "",                                              // skipped
        "not base64 at all!!!!!!!!!!!!!!!!!!!!!!!!!!!",  // skipped
        "\xC2\xA0" + a + "\xE3\x80\x80",                 // Unicode white space, as Rust's trim has it
        a.substr(0, 20) + " " + a.substr(20),            // white space inside: skipped
    };
    std::vector<std::string_view> views(std::begin(texts), std::end(texts));
    // second stands first because b is in the first text. first appears twice because two texts
    // give it: repeated keys are kept, not merged.
    EXPECT_EQ(ota::decode_keys(views), (std::vector<ota::PublicKey>{second, first, first}));
}

TEST(SignatureKeys, UpdateConfigNeedsAValidKey) {
    ota::PublicKey key{};
    key[0] = 9;
    const std::string valid = b64(key.data(), 32);
    {
        testing_support::LogCapture log({"tolvo_desktop_lib::ota"});
        // Four base64 symbols without padding give three bytes, so "AAAA" decodes but is no key.
        // The log must stay empty all the same, because one usable key is left.
        const std::string_view texts[] = {"AAAA", valid};
        auto config = ota::UpdateConfig::from_keys("https://h/stable/tolvo-web-bundle.json", texts);
        ASSERT_TRUE(config);
        EXPECT_EQ(config->manifest_url, "https://h/stable/tolvo-web-bundle.json");
        EXPECT_EQ(config->keys, std::vector<ota::PublicKey>{key});
        EXPECT_EQ(log.text(), "");
    }
    {
        testing_support::LogCapture log({"tolvo_desktop_lib::ota"});
        const std::string unpadded = valid.substr(0, 43);  // the views below must not outlive the text they see
        const std::string_view texts[] = {"AAAA", unpadded};
        EXPECT_FALSE(ota::UpdateConfig::from_keys("https://h/stable/tolvo-web-bundle.json", texts));
        EXPECT_EQ(log.text(), "[tolvo_desktop_lib::ota] [warning] web updates: no valid public key, updates are off\n");
    }
    testing_support::LogCapture log({"tolvo_desktop_lib::ota"});
    // An empty list ends like a list with no usable text: no configuration, and the warning is
    // logged.
    EXPECT_FALSE(ota::UpdateConfig::from_keys("https://h/x", {}));
    EXPECT_NE(log.text().find("no valid public key"), std::string::npos);
}

}  // namespace
