// The keyring authenticator's own rules, without a keyring: the PRF against a fixed vector, the item's secret text
// read back (and what is not ours refused), which passkeys a request may use and in which order, and when passkeys
// are offered at all.
#include "services/passkey_keyring.h"
#include "common/base64.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace passkeys::keyring;

// Has the 32 bytes read_item demands, and starts with a zero byte, so code that treated the secret
// as a C string would cut it to nothing.
std::string bytes_0_to_31() {
    std::string secret;
    for (int i = 0; i < 32; ++i) secret.push_back(static_cast<char>(i));
    return secret;
}

TEST(PasskeyPrf, FollowsWebAuthnsRuleForHmacSecret) {
    EXPECT_EQ(common::base64::encode(prf(bytes_0_to_31(), "tolvo")), "egvm5jeGBJl6PVOMjhrn1gBLBQqOIVxTTCm7H6UqMKY=");
    EXPECT_NE(prf(bytes_0_to_31(), "tolvo"), prf(bytes_0_to_31(), "tolvo2"));
}

// Compares the exact text, so a renamed or reordered JSON key fails here before it makes stored
// items unreadable.
TEST(PasskeyItems, SecretTextReadsBackAndAnythingElseIsRefused) {
    Item item{"\x01\x02", "\x03", bytes_0_to_31(), "ana@example.com", "Ana", "2026-12-19T11:24:18Z"};
    const std::string text = secret_text(item);
    EXPECT_EQ(text, R"({"prfSecret":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","userName":"ana@example.com",)"
                    R"("displayName":"Ana","created":"2026-12-19T11:24:18Z"})");
    auto read = read_item(text, "AQI=", "Aw==");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->credential_id, item.credential_id);
    EXPECT_EQ(read->user_id, item.user_id);
    EXPECT_EQ(read->prf_secret, item.prf_secret);
    EXPECT_EQ(read->display_name, "Ana");

    // Each row breaks one thing. The "x" in created is not what gets a row refused, because
    // read_item does not check the form of the time.
    const std::pair<std::string, std::string> refused[] = {
        {"not json", "AQI="},
        {R"({"prfSecret":"AAEC","userName":"a","displayName":"a","created":"x"})", "AQI="},  // not 32 bytes
        {R"({"userName":"a","displayName":"a","created":"x"})", "AQI="},
        {text, "AQI"},  // the credential attribute is not base64
        {text, ""},     // nor empty
    };
    // The user handle is valid in every row, so the refusal must come from the secret or the
    // credential.
    for (const auto& [secret, credential] : refused) EXPECT_FALSE(read_item(secret, credential, "Aw==")) << secret;
}

TEST(PasskeyItems, AnAllowListPicksInItsOrderElseAllOldestFirst) {
    auto item = [](std::string id, std::string created) { return Item{id, "u", "s", "n", "d", created}; };
    const std::vector<Item> items = {item("b", "2026-02-01T00:00:00Z"), item("a", "2026-01-01T00:00:00Z"),
                                     item("c", "2026-03-01T00:00:00Z")};
    auto ids = [](const std::vector<Item>& list) {
        std::string out;
        for (const auto& i : list) out += i.credential_id;
        return out;
    };
    // The items are given as b, a, c, so "abc" shows that they are sorted by time and not left as
    // they came.
    EXPECT_EQ(ids(narrow(items, {})), "abc");
    // Covers three rules at once: c before a although a is older, the unknown x left out, and the
    // second c dropped.
    EXPECT_EQ(ids(narrow(items, {"c", "x", "a", "c"})), "ca");
    EXPECT_EQ(ids(narrow(items, {"x"})), "");
}

TEST(PasskeyAvailability, OnlyExactlyOneForcesItElseTheBusDecides) {
    const auto no_bus = [] { return false; };
    const std::pair<const char*, bool> cases[] = {{"1", true},   {"true", false}, {"01", false},
                                                  {"1 ", false}, {"", false},     {nullptr, false}};
    // A binding named just available would hide the function called in the loop.
    for (const auto& [value, available_] : cases) {
        if (value) {
            setenv("TOLVO_DESKTOP_PASSKEYS", value, 1);
        } else {
            unsetenv("TOLVO_DESKTOP_PASSKEYS");
        }
        // A fresh capture for each case, so a line logged in an earlier one cannot count. The line
        // must appear exactly when the answer is false.
        testing_support::LogCapture log({"tolvo_desktop_lib::passkeys"});
        EXPECT_EQ(available(no_bus), available_) << (value ? value : "unset");
        EXPECT_EQ(
            log.text().find("[info] native passkeys off: no Secret Service on the session bus") != std::string::npos,
            !available_);
    }
    // The last case left the variable unset, so here the probe alone gives the yes.
    EXPECT_TRUE(available([] { return true; }));
    unsetenv("TOLVO_DESKTOP_PASSKEYS");
}

}  // namespace
