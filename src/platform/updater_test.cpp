// updater_test.cpp — versions, minisign keys and signatures, and release documents, as tables of cases.
#include "platform/updater.h"

#include "common/base64.h"
#include "update_fixtures.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::updater;
using testing_support::MinisignKey;

// Negative when a ranks before b, zero when they rank equal, positive when a ranks after. Both
// texts must be valid versions, since the parse results are dereferenced unchecked.
int order(const char* a, const char* b) { return compare(*Version::parse(a), *Version::parse(b)); }

// Numeric parts count as numbers: a comparison of plain text would fail at 0.1.9 before 0.1.29 and
// at beta.2 before beta.11. A pre-release ranks below its release, so 0.1.30-rc.1 stands before
// 0.1.30.
TEST(UpdaterVersion, PrecedenceFollowsSemver) {
    // Each version is below the next (semver.org's own example chain, and the numeric edges).
    const char* chain[] = {"0.1.9",       "0.1.29",        "0.1.30-alpha",   "0.1.30-alpha.1", "0.1.30-alpha.beta",
                           "0.1.30-beta", "0.1.30-beta.2", "0.1.30-beta.11", "0.1.30-rc.1",    "0.1.30",
                           "0.2.0",       "1.0.0",         "10.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
        // Both directions are asked, because a compare that answered negative for any two
        // different versions would pass this check alone.
        EXPECT_LT(order(chain[i], chain[i + 1]), 0) << chain[i] << " < " << chain[i + 1];
        EXPECT_GT(order(chain[i + 1], chain[i]), 0) << chain[i + 1] << " > " << chain[i];
    }
    EXPECT_EQ(order("0.1.30+build.5", "0.1.30"), 0);  // build metadata never counts
    EXPECT_EQ(order("1.0.0-rc.1+a", "1.0.0-rc.1+b"), 0);
}

TEST(UpdaterVersion, RefusesWhatIsNoSemanticVersion) {
    // Covers too few and too many numbers, leading zeros (also in a numeric pre-release part such
    // as 01), empty parts, a letter outside ASCII and spaces at either end. The first number of
    // the last text does not fit in 64 bits, so it must be refused and not wrap round.
    for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3+",
                             "1.2.3-a..b", "1.2.3-ä", " 1.2.3", "1.2.3 ", "-1.2.3", "99999999999999999999.0.0"}) {
        EXPECT_FALSE(Version::parse(text)) << text;
    }
    // Odd but valid: 0a may begin with a zero because the letter makes it no number, -- is an
    // identifier made of hyphens, and a build part such as 01 may have a leading zero.
    EXPECT_TRUE(Version::parse("1.2.3-0a.--+x-y.01"));
}

// Encodes a whole key or signature text. Its lines hold base64 of their own, so the payload ends
// up encoded twice.
std::string text_b64(const std::string& text) { return common::base64::encode(text); }

TEST(UpdaterMinisign, KeysAndSignaturesOfBothForms) {
    MinisignKey signer, other;
    auto key = *PublicKey::parse(signer.key_setting());
    const std::string data = "the archive's bytes";
    // Minisign signs either a hash of the data (ED) or the data itself (Ed), and the parsed
    // signature has to tell which.
    for (bool prehashed : {true, false}) {
        auto signature = Signature::parse(signer.sign(data, prehashed));
        ASSERT_TRUE(signature) << prehashed;
        EXPECT_EQ(signature->prehashed, prehashed);
        EXPECT_TRUE(verify(key, *signature, data)) << prehashed;
        EXPECT_EQ(verify(key, *signature, data + "x").error(), "the update signature does not verify");
        EXPECT_EQ(verify(*PublicKey::parse(other.key_setting()), *signature, data).error(),
                  "the update is signed with another key");
    }
}

// Takes a good signature apart into lines, changes one thing at a time and joins it again. Key and
// data stay the same, so the change alone explains the refusal.
TEST(UpdaterMinisign, TamperedSignaturesFail) {
    MinisignKey signer;
    auto key = *PublicKey::parse(signer.key_setting());
    const std::string data = "payload";
    auto good = *common::base64::decode(signer.sign(data));
    // The text has to end in a newline: the last find then lands on the final character, s becomes
    // text.size() and the loop stops.
    auto lines_of = [](const std::string& text) {
        std::vector<std::string> out;
        for (std::size_t s = 0, e; s < text.size(); s = e + 1) {
            e = text.find('\n', s);
            out.push_back(text.substr(s, e - s));
        }
        return out;
    };
    auto joined = [](std::vector<std::string> lines) {
        std::string t;
        for (auto& l : lines) t += l + "\n";
        return t;
    };
    auto l = lines_of(good);
    auto comment = l;
    comment[2] = "trusted comment: timestamp:2 file:update.tar.gz";
    auto global = l;
    // The new character is still base64, so the line keeps its form and decoded length, and what
    // fails is the verification. The condition makes sure that the character really changes,
    // whatever stood there.
    global[3][5] = global[3][5] == 'A' ? 'B' : 'A';
    struct Case {
        std::string what, setting, error;
    };
    const std::string not_minisig = "the update signature is not a minisign signature";
    // A signature line holds 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the
    // signature. Xx plus 72 letters has that length, so the algorithm alone is wrong there, while
    // ED1234 names a known algorithm but has just 6 bytes.
    const Case cases[] = {
        {"changed trusted comment", text_b64(joined(comment)),
         "the update signature's trusted comment does not verify"},
        {"changed global signature", text_b64(joined(global)),
         "the update signature's trusted comment does not verify"},
        {"no base64", "not base64!", not_minisig},
        {"three lines", text_b64(joined({l[0], l[1], l[2]})), not_minisig},
        {"no trusted comment prefix", text_b64(joined({l[0], l[1], "comment: x", l[3]})), not_minisig},
        {"unknown algorithm", text_b64(joined({l[0], common::base64::encode("Xx" + std::string(72, 'a')), l[2], l[3]})),
         not_minisig},
        {"short signature line", text_b64(joined({l[0], common::base64::encode("ED1234"), l[2], l[3]})), not_minisig},
    };
    for (const auto& c : cases) {
        auto signature = Signature::parse(c.setting);
        // Folds both steps into one result: a setting that does not parse brings its parse error
        // along, and one that parses goes on to verify.
        auto result = signature ? verify(key, *signature, data) : Result<void>(common::fail(signature.error()));
        EXPECT_EQ(result ? std::string("verified") : result.error(), c.error) << c.what;
    }
}

TEST(UpdaterMinisign, KeySettingIsTheTwoLineKeyText) {
    MinisignKey signer;
    EXPECT_EQ(signer.key_setting().size(), 152u);
    EXPECT_TRUE(PublicKey::parse(signer.key_setting()));
    const std::string refused = "the update key is not a minisign public key";
    // A key line holds 42 bytes: Ed, an 8-byte key id and a 32-byte key. Ed with 39 bytes behind
    // it is one short; ED with 40 has the right length but the wrong algorithm mark.
    for (const std::string& setting :
         {std::string("x"), text_b64("untrusted comment: k\n"), text_b64("comment: k\nRWQ=\n"),
          text_b64("untrusted comment: k\n" + common::base64::encode("Ed" + std::string(39, 'k')) + "\n"),
          text_b64("untrusted comment: k\n" + common::base64::encode("ED" + std::string(40, 'k')) + "\n")}) {
        EXPECT_EQ(PublicKey::parse(setting).error(), refused) << setting;
    }
}

TEST(UpdaterRelease, DocumentsReadStrictly) {
    MinisignKey signer;
    const std::string sig = signer.sign("x");
    // Both arguments go in as raw text: platforms must be JSON, and version must need no escaping.
    auto doc = [&](const std::string& platforms, const std::string& version = "0.1.30") {
        return R"({"version":")" + version + R"(","notes":"n","pub_date":"2026-01-01T00:00:00Z","platforms":)" +
               platforms + "}";
    };
    // The darwin entry's signature is just the letter s, yet the good document below is accepted,
    // so the signatures of other platforms are not checked.
    auto linux_entry = [&](const std::string& url) {
        return R"({"darwin-aarch64":{"url":"https://x/m","signature":"s"},"linux-x86_64":{"url":")" + url +
               R"(","signature":")" + sig + R"("}})";
    };
    auto good = read_release(doc(linux_entry("https://dl.example/t.tar.gz")));
    ASSERT_TRUE(good) << good.error();
    // Two layers: the result says that the document could be read, the optional inside says that
    // it offers a release.
    ASSERT_TRUE(*good);
    EXPECT_EQ((*good)->version, "0.1.30");
    EXPECT_EQ((*good)->url, "https://dl.example/t.tar.gz");
    EXPECT_EQ((*good)->notes, "n");
    EXPECT_FALSE(*read_release(""));  // an empty body offers nothing

    struct Case {
        std::string document, error;
    };
    const Case cases[] = {
        {"{", "release document: EOF while parsing an object at line 1 column 1"},
        {doc(linux_entry("https://a/b")) + "x", "release document: trailing characters at line 1 column "},
        {R"({"version":"1.0.0","version":"1.0.1","platforms":{}})", "release document: duplicate field `version`"},
        {R"({"platforms":{}})", "release document: missing field `version`"},
        {R"({"version":"1.0.0"})", "release document: missing field `platforms`"},
        {R"({"version":1,"platforms":{}})", "release document: invalid type: integer `1`, expected a string"},
        {doc(linux_entry("https://a/b"), "v1.0"), "release document: version `v1.0` is not a semantic version"},
        {doc(R"({"darwin-aarch64":{"url":"https://a","signature":"s"}})"), "the release has no build for linux-x86_64"},
        {doc(linux_entry("http://dl.example/t.tar.gz")), "the release's download URL is not https"},
        {doc(linux_entry("not a url")), "the release's download URL is not https"},
        {doc(R"({"linux-x86_64":{"url":"https://a/b"}})"), "release document: missing field `signature`"},
        {doc(R"({"linux-x86_64":{"url":"https://a/b","signature":"AAAA"}})"),
         "the update signature is not a minisign signature"},
    };
    for (const auto& c : cases) {
        auto read = read_release(c.document);
        ASSERT_FALSE(read) << c.document;
        // Compares only as much as the case spells out. The column of the trailing x depends on
        // the length of the signature, so that case stops right before the number.
        EXPECT_EQ(read.error().substr(0, c.error.size()), c.error) << c.document;
    }
}

TEST(UpdaterRelease, CheckOffersOnlyNewerVersions) {
    MinisignKey signer;
    auto document = [&](const std::string& version) {
        return R"({"version":")" + version + R"(","platforms":{"linux-x86_64":{"url":"https://a/b","signature":")" +
               signer.sign("x") + R"("}}})";
    };
    std::string served;
    std::size_t asked_limit = 0;
    // Answers from memory. Capturing by reference lets each check see the document set just before
    // it, and keeps the limit it asked for.
    Fetch fetch = [&](const std::string&, std::size_t max) -> Result<std::string> {
        asked_limit = max;
        return served;
    };
    struct Case {
        std::string version;
        bool offered;
    };
    // Build metadata leaves 0.1.29 equal to the running version and 0.1.29-rc.1 ranks below it, so
    // neither is offered. 0.1.30-beta.1 is a pre-release but still above 0.1.29, so it is.
    for (const auto& c : {Case{"0.1.30", true}, Case{"0.1.29", false}, Case{"0.1.29+rebuild", false},
                          Case{"0.1.30-beta.1", true}, Case{"0.1.29-rc.1", false}, Case{"0.1.28", false}}) {
        served = document(c.version);
        auto checked = check(fetch, "https://u/beta/latest.json", "0.1.29");
        // Having nothing newer is a success with an empty optional, not a failure.
        ASSERT_TRUE(checked) << checked.error();
        EXPECT_EQ(checked->has_value(), c.offered) << c.version;
    }
    EXPECT_EQ(asked_limit, max_document_bytes);
    served = "";
    EXPECT_FALSE(*check(fetch, "https://u/beta/latest.json", "0.1.29"));
    Fetch failing = [](const std::string& url, std::size_t) -> Result<std::string> {
        return common::fail(url + ": HTTP status 500");
    };
    // The fetch's error comes through word for word, with no prefix added.
    EXPECT_EQ(check(failing, "https://u/beta/latest.json", "0.1.29").error(),
              "https://u/beta/latest.json: HTTP status 500");
}

}  // namespace
