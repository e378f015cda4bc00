/*
 * Checks ASCII lower-casing and the two UTF-8 helpers at the edges of their ranges.
 */
#include "common/text.h"

#include <gtest/gtest.h>

TEST(Text, AsciiLowerTouchesOnlyAsciiLetters) {
    EXPECT_EQ(common::ascii_lower("SVG Html-5_Ä\xc3\x89@[`{"), "svg html-5_Ä\xc3\x89@[`{");
    EXPECT_EQ(common::ascii_lower('Z'), 'z');
    EXPECT_EQ(common::ascii_lower('\xc9'), '\xc9');
}

TEST(Text, Utf8LossyReplacesEachBadSequence) {
    using common::utf8_lossy;
    using common::valid_utf8;
    EXPECT_EQ(utf8_lossy("plain \xc3\xa9"), "plain \xc3\xa9");
    // The literal is split because "\xffb" would be read as one hex escape.
    EXPECT_EQ(utf8_lossy(std::string("a\xff") + "b"), std::string("a\xef\xbf\xbd") + "b");
    EXPECT_EQ(utf8_lossy("\xe2\x82"), "\xef\xbf\xbd");                              // a cut sequence is one fault
    // After ED the second byte may reach only 9F, so ED alone is one fault, and A0 and 80 cannot
    // start a sequence: three replacements.
    EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // no surrogates
    EXPECT_TRUE(valid_utf8("\xf0\x9f\x98\x80"));
    EXPECT_FALSE(valid_utf8("\xc0\xaf"));
}
