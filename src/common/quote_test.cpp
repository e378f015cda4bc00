#include "common/quote.h"

#include <gtest/gtest.h>

TEST(DebugQuote, EscapesEverythingButVisibleAscii) {
    using common::debug_quote;
    EXPECT_EQ(debug_quote("tolvo://app"), "\"tolvo://app\"");
    EXPECT_EQ(debug_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(debug_quote(std::string("\t\n\r\0\x1b\x7f\xc3\xa9", 8)), "\"\\t\\n\\r\\0\\x1b\\x7f\\xc3\\xa9\"");
}
