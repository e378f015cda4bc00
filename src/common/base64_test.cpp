/*
 * Checks that encoding and strict decoding undo each other for every byte value, and that other
 * spellings are refused.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

TEST(Base64, OnlyTheCanonicalTextDecodes) {
    using common::base64::decode;
    using common::base64::encode;
    EXPECT_EQ(encode(""), "");
    EXPECT_EQ(encode("\x01\x02"), "AQI=");
    EXPECT_EQ(decode("AQI="), std::string("\x01\x02"));
    EXPECT_EQ(decode(""), std::string());
    EXPECT_EQ(decode("+/8="), std::string("\xfb\xff"));
    // "AQJ=" fails on its unused bits: J is 9, binary 001001, and the low two must be zero.
    for (const char* bad : {"AQI", "AQJ=", "AQ==x", "AQ I=", "AQ\nI=", "-_8=", "AQI==", "A===", "====", "AQI=AQI="}) {
        EXPECT_FALSE(decode(bad).has_value()) << bad;
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    EXPECT_EQ(decode(encode(all)), all);
}
