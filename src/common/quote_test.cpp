/*
 * Compares each quoted form with its exact output, written as C++ literals, so a backslash in the
 * result shows up doubled here.
 */
#include "common/quote.h"

#include <gtest/gtest.h>

TEST(DebugQuote, EscapesEverythingButVisibleAscii) {
    using common::debug_quote;
    EXPECT_EQ(debug_quote("tolvo://app"), "\"tolvo://app\"");
    EXPECT_EQ(debug_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    // The length 8 carries the literal past its embedded NUL, so the four bytes after it are
    // tested too.
    EXPECT_EQ(debug_quote(std::string("\t\n\r\0\x1b\x7f\xc3\xa9", 8)), "\"\\t\\n\\r\\0\\x1b\\x7f\\xc3\\xa9\"");
}

TEST(LiteralQuote, EscapesControlCharactersAndKeepsOtherText) {
    struct Case {
        std::string text, quoted, inside_without_c1;
    };
    // In the last row C2 85 is a control character and changes with `c1`, while C2 A0 lies just
    // past the range and a stray FF is not judged, so both stay.
    const Case cases[] = {
        {"a/b.bin", "\"a/b.bin\"", "a/b.bin"},
        {"a\"b\\c", "\"a\\\"b\\\\c\"", "a\\\"b\\\\c"},
        {std::string("\t\r\n\0", 4), "\"\\t\\r\\n\\0\"", "\\t\\r\\n\\0"},
        {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\"", "\\u{1}\\u{1b}\\u{7f}"},
        {"\xc2\x85 \xc2\xa0\xc3\xa9\xff", "\"\\u{85} \xc2\xa0\xc3\xa9\xff\"", "\xc2\x85 \xc2\xa0\xc3\xa9\xff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(common::literal_quote(c.text), c.quoted) << c.text;
        EXPECT_EQ(common::literal_escape(c.text, false), c.inside_without_c1) << c.text;
    }
}

TEST(HtmlEscape, EscapesMarkupAndAttributeQuotes) {
    // An input that already holds "&amp;" is escaped once more, and the single quote passes
    // through.
    EXPECT_EQ(common::html_escape("<b a=\"x\">&amp;'</b>"), "&lt;b a=&quot;x&quot;&gt;&amp;amp;'&lt;/b&gt;");
}
