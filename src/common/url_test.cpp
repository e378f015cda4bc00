// url_test.cpp — url::parse against the answers of Node's URL class, recorded in url_expected.json.
//
// url_expect.mjs writes that file from url_cases.json, so the table runs without Node; a CTest of its own
// re-computes it where Node is present, so a change on either side shows. A case's "ours" overrides the fields of
// Node's answer where url.cpp knowingly differs, each with its reason. A few targeted tests cover what Node cannot
// be asked: bytes that are not UTF-8 and inputs far longer than any table entry. Single-threaded.
#include "common/url.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

json read_expectations() {
    std::ifstream in(TOLVO_URL_EXPECTED);
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
}

std::string describe(const json& c) {
    std::string out = "input " + c["input"].dump();
    if (c.contains("base")) out += " base " + c["base"].dump();
    return out;
}

TEST(Url, EveryCaseMatchesNodeField_by_field) {
    const json cases = read_expectations();
    ASSERT_GT(cases.size(), 0u);
    for (const json& c : cases) {
        SCOPED_TRACE(describe(c));
        json want = c;
        if (c.contains("ours")) want.update(c["ours"]);
        std::optional<url::Url> base;
        if (c.contains("base")) {
            if (auto parsed = url::parse(c["base"].get<std::string>())) base = *parsed;
        }
        std::optional<url::Url> got;
        if (!c.contains("base") || base) {
            if (auto parsed = url::parse(c["input"].get<std::string>(), base ? &*base : nullptr)) got = *parsed;
        }
        if (want.value("failure", false)) {
            EXPECT_FALSE(got.has_value()) << "parsed as " << got->href();
            continue;
        }
        ASSERT_TRUE(got.has_value());
        const url::Url& u = *got;
        EXPECT_EQ(u.href(), want["href"]);
        EXPECT_EQ(u.origin(), want["origin"]);
        EXPECT_EQ(u.protocol(), want["protocol"]);
        EXPECT_EQ(u.username(), want["username"]);
        EXPECT_EQ(u.password(), want["password"]);
        EXPECT_EQ(u.host(), want["host"]);
        EXPECT_EQ(u.hostname(), want["hostname"]);
        EXPECT_EQ(u.port(), want["port"]);
        EXPECT_EQ(u.pathname(), want["pathname"]);
        EXPECT_EQ(u.search(), want["search"]);
        EXPECT_EQ(u.hash(), want["hash"]);
        EXPECT_EQ(u.protocol(), std::string(u.scheme()) + ":");
        // A serialised URL is itself a URL that serialises the same way.
        auto again = url::parse(u.href());
        ASSERT_TRUE(again);
        EXPECT_EQ(again->href(), u.href());
    }
}

TEST(Url, HostPresenceAndSpecialnessFollowTheScheme) {
    EXPECT_TRUE(url::parse("file:///x")->has_host());
    EXPECT_EQ(url::parse("file:///x")->hostname(), "");
    EXPECT_FALSE(url::parse("mailto:a@b")->has_host());
    EXPECT_TRUE(url::parse("sc://")->has_host());
    EXPECT_FALSE(url::parse("sc:/x")->has_host());
    EXPECT_TRUE(url::parse("WSS://h")->special());
    EXPECT_FALSE(url::parse("sc://h")->special());
    EXPECT_EQ(url::parse("HTTPS://h")->scheme(), "https");
}

// A failure names its cause: a page service hands the text on to the page.
TEST(Url, FailuresSayWhy) {
    struct Case {
        const char* input;
        const char* base;
        const char* why;
    };
    // clang-format off
    const Case cases[] = {
        {"/api",                  nullptr,              "relative URL without a base"},
        {"",                      nullptr,              "relative URL without a base"},
        {"x",                     "mailto:a@b",         "relative URL with a cannot-be-a-base base"},
        {"http://",               nullptr,              "empty host"},
        {"http://user@/x",        nullptr,              "empty host"},
        {"http://:80/",           nullptr,              "empty host"},
        {"http://h:65536/",       nullptr,              "invalid port number"},
        {"http://h:8a/",          nullptr,              "invalid port number"},
        {"http://h:0000123456/",  nullptr,              "invalid port number"},
        {"http://1.2.3.256/",     nullptr,              "invalid IPv4 address"},
        {"http://[::1/",          nullptr,              "invalid IPv6 address"},
        {"http://[1:2:3]/",       nullptr,              "invalid IPv6 address"},
        {"http://a<b/",           nullptr,              "invalid domain character"},
        {"sc://a b/",             nullptr,              "invalid domain character"},
        {"http://xn--ab-/",       nullptr,              "invalid international domain name"},
        {"http://\xE2\x98\x83.example/", nullptr,    "invalid international domain name"},
    };
    // clang-format on
    for (const auto& c : cases) {
        std::optional<url::Url> base;
        if (c.base) base = *url::parse(c.base);
        auto parsed = url::parse(c.input, base ? &*base : nullptr);
        ASSERT_FALSE(parsed) << c.input;
        EXPECT_EQ(parsed.error(), c.why) << c.input;
    }
}

TEST(Url, BytesThatAreNotUtf8ReadAsReplacementCharacters) {
    // Each maximal ill-formed sequence is one U+FFFD (EF BF BD), as a browser decodes the same bytes.
    const std::string bad = std::string("http://h/a\xFF") + "b\xE2\x82" + "c\xED\xA0\x80?\xC0#\xF4\x90";
    EXPECT_EQ(url::parse(bad)->href(),
              "http://h/a%EF%BF%BDb%EF%BF%BDc%EF%BF%BD%EF%BF%BD%EF%BF%BD?%EF%BF%BD#%EF%BF%BD%EF%BF%BD");
    EXPECT_EQ(url::parse("sc://\xFF/")->host(), "%EF%BF%BD");
    EXPECT_FALSE(url::parse(std::string("http://a\xFF") + "b/").ok());
    EXPECT_FALSE(url::parse(std::string("http://\xC3\xBC") + '\0' + "/").ok());
}

TEST(Url, LongHostileInputsParseInLinearTime) {
    const std::size_t n = 200000;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(url::parse("http://h/" + std::string(n, '.') + "/x").ok());
    std::string climbs;
    for (std::size_t i = 0; i < n / 5; ++i) climbs += "a/../";
    EXPECT_EQ(url::parse("http://h/" + climbs + "x")->pathname(), "/x");
    EXPECT_FALSE(url::parse("http://" + std::string(n, '@') + "/").ok());
    EXPECT_EQ(url::parse("http://" + std::string(n, '@') + "h/")->username(), [] {
        std::string s;
        for (std::size_t i = 1; i < n; ++i) s += "%40";
        return s;
    }());
    EXPECT_EQ(url::parse("http://h:" + std::string(n, '0') + "8/")->port(), "8");
    EXPECT_FALSE(url::parse("http://0x" + std::string(n, 'f') + "/").ok());
    EXPECT_FALSE(url::parse("http://[" + std::string(n, ':') + "]/").ok());
    EXPECT_EQ(url::parse("http://" + std::string(n, 'a') + ".com/")->hostname().size(), n + 4);
    std::string soft_hyphens;
    for (std::size_t i = 0; i < n / 2; ++i) soft_hyphens += "\xC2\xAD";
    EXPECT_EQ(url::parse("http://a" + soft_hyphens + "\xC3\xBC/")->hostname(), "xn--a-eha");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
