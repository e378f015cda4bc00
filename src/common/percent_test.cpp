/*
 * Pins which texts percent_decode turns into bytes and which it leaves alone.
 */
#include "common/percent.h"

#include <gtest/gtest.h>

TEST(PercentDecode, DecodesEscapesAndKeepsEverythingElse) {
    using common::percent_decode;
    EXPECT_EQ(percent_decode("shell_log"), "shell_log");
    EXPECT_EQ(percent_decode("shell_log%20"), "shell_log ");
    EXPECT_EQ(percent_decode("%2e%2E/%2f"),
              "../"
              "/");
    // The explicit length keeps the NUL and the "b" after it; a bare literal would stop at "a".
    EXPECT_EQ(percent_decode("a%00b"), std::string("a\0b", 3));
    EXPECT_EQ(percent_decode("100%"), "100%");
    EXPECT_EQ(percent_decode("%4"), "%4");
    EXPECT_EQ(percent_decode("%zz%41"), "%zzA");
    EXPECT_EQ(percent_decode("%C3%A9"), "\xC3\xA9");
}
