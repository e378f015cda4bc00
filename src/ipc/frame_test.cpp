/*
 * Checks the frame codec against byte strings built by hand, then the conversion of a request body
 * to bytes. Lengths are written by a small encoder of the test's own, so a mistake in the codec's
 * byte order cannot cancel itself out in a round trip. Failures are compared by their exact text
 * where the codec words them, and more loosely where the JSON reader does.
 */
#include "ipc/frame.h"

#include <gtest/gtest.h>

namespace {
using ipc::Frame;
using ipc::payload_bytes;

std::string le32(std::uint32_t n) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    return s;
}

TEST(Frame, DecodeFailures) {
    EXPECT_EQ(Frame::decode("").error(), "store frame too short");
    EXPECT_EQ(Frame::decode("abc").error(), "store frame too short");
    // The largest length against a six-byte buffer. In 32-bit arithmetic 4 + N would wrap to 3 and
    // pass the size check; in 64 bits it is refused.
    EXPECT_EQ(Frame::decode(le32(0xffffffffu) + "{}").error(), "store frame truncated");
    EXPECT_EQ(Frame::decode(le32(3) + "{}").error(), "store frame truncated");
    // An empty header is the JSON reader's end-of-input error, not a truncation.
    auto empty = Frame::decode(le32(0));
    ASSERT_FALSE(empty);
    EXPECT_NE(empty.error(), "store frame truncated");
    auto trailing = Frame::decode(le32(3) + "{}x");
    ASSERT_FALSE(trailing);
    EXPECT_NE(trailing.error().find("line 1"), std::string::npos) << trailing.error();
}

TEST(Frame, DecodeBodiesAndHeaders) {
    auto null_header = Frame::decode(le32(4) + "null");
    ASSERT_TRUE(null_header);
    EXPECT_TRUE(null_header->header.is_null());
    EXPECT_EQ(null_header->body(), "");
    // The header's five bytes include the blanks around the object, which JSON allows. The
    // explicit size 2 keeps the body's leading zero byte, where a plain literal would end.
    auto spaced = Frame::decode(le32(5) + " {} \n" + std::string("\0\x01", 2));
    ASSERT_TRUE(spaced) << spaced.error();
    EXPECT_EQ(spaced->body(), std::string("\0\x01", 2));
}

TEST(Frame, EncodeRoundTripKeepsKeyOrder) {
    // "z" goes in before "a", so a header type that sorted its keys would fail the text comparison
    // below.
    common::json::Value header = common::json::Value::object();
    header["z"] = 1;
    header["a"] = {{"y", true}, {"b", nullptr}};
    auto bytes = Frame::encode(header, std::string("\xff\0x", 3));
    std::string text = R"({"z":1,"a":{"y":true,"b":null}})";
    EXPECT_EQ(bytes, le32(static_cast<std::uint32_t>(text.size())) + text + std::string("\xff\0x", 3));
    auto back = Frame::decode(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(common::json::dump(back->header), text);
    EXPECT_EQ(back->body(), std::string("\xff\0x", 3));
    // Four length bytes and the four letters of "null", with no body.
    EXPECT_EQ(Frame::encode(nullptr, "").size(), 8u);
    auto in_place = Frame::decode_in_place(std::string(bytes));
    ASSERT_TRUE(in_place);
    EXPECT_EQ(common::json::dump(in_place->header), text);
    EXPECT_EQ(in_place->body(), std::string("\xff\0x", 3));
    EXPECT_EQ(Frame::decode_in_place(le32(9) + "{}").error(), "store frame truncated");
}

TEST(PayloadBytes, ThreeFormsAndTheirFailures) {
    struct Case {
        bool raw;
        std::string body;
        std::optional<std::string> bytes;
        const char* error;
    };
    // "AQI=" is 01 02. "AQJ=" would give the same two bytes but leaves non-zero bits over in its
    // last letter, so it is not canonical; "-_8=" uses the URL alphabet, and the next row has a
    // line break inside the text. In arrays, 1.0 and 1e2 fail although their values are whole,
    // because they are not written as integers.
    const Case cases[] = {
        {true, std::string("\0\x01", 2), std::string("\0\x01", 2), nullptr},
        {false, "\"AQI=\"", std::string("\x01\x02"), nullptr},
        {false, "\"\"", std::string(), nullptr},
        {false, "\"AQI\"", std::nullopt, "expected base64"},
        {false, "\"AQJ=\"", std::nullopt, "expected base64"},
        {false, "\"-_8=\"", std::nullopt, "expected base64"},
        {false, "\"AQ\\nI=\"", std::nullopt, "expected base64"},
        {false, "[0, 255]", std::string("\0\xff", 2), nullptr},
        {false, "[]", std::string(), nullptr},
        {false, "[256]", std::nullopt, "expected a byte array"},
        {false, "[-1]", std::nullopt, "expected a byte array"},
        {false, "[1.0]", std::nullopt, "expected a byte array"},
        {false, "[1e2]", std::nullopt, "expected a byte array"},
        {false, "[\"1\"]", std::nullopt, "expected a byte array"},
        {false, "[[1]]", std::nullopt, "expected a byte array"},
        {false, "[null]", std::nullopt, "expected a byte array"},
        {false, "null", std::nullopt, "expected a binary frame"},
        {false, "42", std::nullopt, "expected a binary frame"},
        {false, "{}", std::nullopt, "expected a binary frame"},
        {false, "true", std::nullopt, "expected a binary frame"},
    };
    for (const auto& c : cases) {
        auto got = payload_bytes(c.raw, c.body);
        // Tests whether bytes are expected at all, so a row expecting an empty string still counts
        // as a success.
        if (c.bytes) {
            ASSERT_TRUE(got) << c.body << ": " << got.error();
            EXPECT_EQ(*got, *c.bytes) << c.body;
        } else {
            ASSERT_FALSE(got) << c.body;
            EXPECT_EQ(got.error(), c.error) << c.body;
        }
    }
    // An empty array converts without error; the frame decoder is what then refuses the zero
    // bytes.
    EXPECT_EQ(Frame::decode(*payload_bytes(false, "[]")).error(), "store frame too short");
}

}  // namespace
