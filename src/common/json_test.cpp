// json_test.cpp — the strict reader's acceptance and error texts, the typed decoders and the record view.

#include "common/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using common::json::decode;
using common::json::dump;
using common::json::Object;
using common::json::parse;
using common::json::Value;

// One row of a table test: the text to read and the exact text the helper must give back.
// Comparing whole strings pins the wording and the position of an error as well as the fact that
// it failed. Both members are std::string because some inputs are built at run time, such as the
// 128 brackets.
struct Case {
    std::string input;
    std::string expected;
};

// The compact text of what `text` reads as, or the reader's error.
std::string read(const std::string& text) {
    auto value = parse(text);
    // The "ok " prefix keeps a successful read apart from an error text. The value is written back
    // compactly, so white space in the input disappears and numbers show how they were stored: 1e2
    // comes back as 100.0.
    return value ? "ok " + dump(*value) : value.error();
}

TEST(JsonParse, RefusesEverythingButOneStrictValue) {
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {" \n ", "EOF while parsing a value at line 2 column 1"},
        {"x", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"{\"a\":1}{}", "trailing characters at line 1 column 8"},
        {"{\"a\": 1, \"a\": 2}", "duplicate field `a` at line 1 column 12"},
        {"{\"o\": {\"b\": 1,\n \"b\": 2}}", "duplicate field `b` at line 2 column 4"},
        {"[{}, {\"k\": [], \"k\": []}]", "duplicate field `k` at line 1 column 18"},
        {"{\"\\u0061\": 1, \"a\": 2}", "duplicate field `a` at line 1 column 17"},
        {"\"a\xFF\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"{1: 2}", "key must be a string at line 1 column 2"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"nul!", "expected ident at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the streamed input tells which row
    // failed.
    for (const auto& c : cases) EXPECT_EQ(read(c.input), c.expected) << c.input;
}

// Objects past a few members look for duplicates another way; the answer must not change with the size.
TEST(JsonParse, FindsADuplicateKeyInAnObjectOfAnySize) {
    // Builds an object with the distinct keys k0, k1 and so on, followed by one more member named
    // `last`. The caller thereby decides whether the final key is new or repeats an earlier one.
    auto object = [](int members, const std::string& last) {
        std::string text = "{";
        for (int i = 0; i < members; ++i) text += "\"k" + std::to_string(i) + "\": 0, ";
        return text + "\"" + last + "\": 1}";
    };
    // The sizes step closely around 16 and add one well beyond it, so both small and large objects
    // are covered.
    for (int members : {15, 16, 17, 40}) {
        // A unique last key must still be accepted, otherwise a reader that refused every large
        // object would pass the checks below. The prefix is enough here because the written object
        // is long.
        EXPECT_EQ(read(object(members, "new")).substr(0, 3), "ok ") << members;
        // The repeated key is once the first member and once the latest one, the two ends of what
        // a search has to cover.
        for (int repeated : {0, members - 1}) {
            auto text = object(members, "k" + std::to_string(repeated));
            // The expected column is the closing quote of the repeated key, and the four
            // characters `: 1}` follow it. With 15 members and k0 repeated, the text is 149 bytes
            // long and the column is 145.
            EXPECT_EQ(read(text), "duplicate field `k" + std::to_string(repeated) + "` at line 1 column " +
                                      std::to_string(text.size() - 4))
                << members << " " << repeated;
        }
    }
}

TEST(JsonParse, ReadsValuesAndWritesThemCompactlyInOrder) {
    // The deepest nesting that is accepted; the refusal table above shows that a 128th open
    // bracket fails.
    const std::string deepest = std::string(127, '[') + std::string(127, ']');
    // The same key in two sibling objects is no duplicate. Escapes are decoded on reading, with a
    // surrogate pair joined into one character, and only the line feed is escaped again on
    // writing. A number too small for a double, 1e-400, becomes 0.0, whereas the too large 1e400
    // is an error.
    const std::vector<Case> cases = {
        {" \t\r\n{\"b\": 1, \"a\": [true, null, \"x\"]} \n", "ok {\"b\":1,\"a\":[true,null,\"x\"]}"},
        {"[{\"k\": 1}, {\"k\": 2}]", "ok [{\"k\":1},{\"k\":2}]"},
        {"\"\\u00e9\\ud83d\\ude00\\n\xC3\xA9\"", "ok \"\xC3\xA9\xF0\x9F\x98\x80\\n\xC3\xA9\""},
        {"[18446744073709551615, -9223372036854775808, 1.0, -0, 1e2, 1e-400]",
         "ok [18446744073709551615,-9223372036854775808,1.0,-0.0,100.0,0.0]"},
        {deepest, "ok " + deepest},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.input), c.expected) << c.input;
}

TEST(JsonDump, KeepsInsertionOrderAndReplacesInvalidUtf8) {
    Value value = Value::object();
    // The keys go in as z, then a, so a container that sorted its keys would fail the comparison.
    value["z"] = 1;
    // The hex escape ends before y because y is not a hex digit. The single byte FF must come out
    // as the three bytes EF BF BD.
    value["a"] = "x\xFFy";
    EXPECT_EQ(dump(value), "{\"z\":1,\"a\":\"x\xEF\xBF\xBDy\"}");
}

// The writer has its own fast path; what it writes must stay nlohmann's compact format, byte for byte.
TEST(JsonDump, WritesWhatNlohmannWrites) {
    // clang-format off
    const std::vector<Value> values = {
        nullptr, true, false, 0, -1, std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::uint64_t>::max(), 1.0, -0.0, 0.1, 1e300, 5e-324,
        std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        "", "plain", "quote \" backslash \\ slash /", "\b\f\n\r\t \x01 \x1f \x7f", std::string("nul \0 inside", 13),
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "lone \x80", "cut \xE2\x82", "\xC0\xAF overlong",
        "\xED\xA0\x80 surrogate", "\xF4\x90\x80\x80 too high", "end \xF0\x9F",
        Value::array(), Value::object(), Value::array({1, "two", Value::array({nullptr}), Value::object()}),
        Value::object({{"k\"ey", 1}, {"\xFF", "v"}, {"z", Value::array({2.5})}, {"a", Value::object({{"b", false}})}}),
    };
    // clang-format on
    for (const auto& value : values) {
        // The reference call asks for no indentation, leaves non-ASCII text unescaped and replaces
        // invalid UTF-8; with nlohmann's default strict handler the broken strings would throw.
        // The failure message escapes non-ASCII characters instead, so that it stays readable.
        EXPECT_EQ(dump(value), value.dump(-1, ' ', false, Value::error_handler_t::replace))
            << value.dump(-1, ' ', true, Value::error_handler_t::replace);
    }
}

// The decoded value written back as JSON, or the decoder's error.
template <class T>
std::string decoded(const std::string& text) {
    auto value = parse(text);
    // The prefix separates a row whose input is not valid JSON from one that the decoder refused.
    if (!value) return "parse failed: " + value.error();
    auto result = decode<T>(*value);
    // Wrapping the result in a Value again makes the decoded type visible: 3 read as a double is
    // written as 3.0.
    return result ? "ok " + dump(Value(*result)) : result.error();
}

TEST(JsonDecode, AcceptsExactlyTheValuesOfTheType) {
    struct Row {
        // The target type is a template argument and cannot be stored as data, so each row carries
        // a pointer to the matching instantiation of `decoded`.
        std::string (*read)(const std::string&);
        std::string input;
        std::string expected;
    };
    // How a number was stored decides which error it gives. 4294967296 is an integer outside u32
    // and gives "invalid value", while 18446744073709551616 is one past the 64-bit range, was
    // stored as a double and gives "invalid type". 9007199254740993 is 2^53 + 1, which a double
    // cannot hold, so a decoder that went through double would return 9007199254740992.
    const std::vector<Row> rows = {
        {decoded<std::uint64_t>, "1", "ok 1"},
        {decoded<std::uint64_t>, "1.0", "invalid type: floating point `1.0`, expected u64"},
        {decoded<std::uint64_t>, "1e2", "invalid type: floating point `100.0`, expected u64"},
        {decoded<std::uint64_t>, "-1", "invalid value: integer `-1`, expected u64"},
        {decoded<std::uint64_t>, "-0", "invalid type: floating point `-0.0`, expected u64"},
        {decoded<std::uint64_t>, "18446744073709551615", "ok 18446744073709551615"},
        {decoded<std::uint64_t>, "18446744073709551616",
         "invalid type: floating point `18446744073709552000.0`, expected u64"},
        {decoded<std::uint64_t>, "9007199254740992", "ok 9007199254740992"},
        {decoded<std::uint64_t>, "9007199254740993", "ok 9007199254740993"},
        {decoded<std::uint64_t>, "\"x\"", "invalid type: string \"x\", expected u64"},
        {decoded<std::uint64_t>, "\"a\\n\\\"\\u001b\"", "invalid type: string \"a\\n\\\"\\u{1b}\", expected u64"},
        {decoded<std::uint32_t>, "4294967295", "ok 4294967295"},
        {decoded<std::uint32_t>, "4294967296", "invalid value: integer `4294967296`, expected u32"},
        {decoded<std::uint32_t>, "[]", "invalid type: sequence, expected u32"},
        {decoded<std::int64_t>, "-9223372036854775808", "ok -9223372036854775808"},
        {decoded<std::int64_t>, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
        {decoded<bool>, "true", "ok true"},
        {decoded<bool>, "{}", "invalid type: map, expected a boolean"},
        {decoded<std::string>, "null", "invalid type: null, expected a string"},
        {decoded<double>, "3", "ok 3.0"},
        {decoded<double>, "0.1", "ok 0.1"},
        {decoded<double>, "false", "invalid type: boolean `false`, expected f64"},
        {decoded<std::vector<std::uint64_t>>, "[1, 2]", "ok [1,2]"},
        {decoded<std::vector<std::uint64_t>>, "[1, \"2\"]", "invalid type: string \"2\", expected u64"},
        {decoded<std::vector<std::uint64_t>>, "{}", "invalid type: map, expected a sequence"},
        {decoded<Value>, "null", "ok null"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.read(row.input), row.expected) << row.input;
}

TEST(JsonObject, ReadsFieldsByKeyWithDefaultsForAbsentOrNull) {
    auto value = parse(R"({"id": 3, "name": "x", "note": null, "unknown": {"deep": [1]}})");
    // ASSERT ends the test here, since the next line dereferences the result. `value` must also
    // stay alive to the end of the test, because `record` points into it.
    ASSERT_TRUE(value);
    auto record = Object::of(*value, "struct Record");
    ASSERT_TRUE(record);

    EXPECT_EQ(*record->required<std::uint64_t>("id"), 3u);
    EXPECT_EQ(record->required<std::uint64_t>("ID").error(), "missing field `ID`");
    EXPECT_EQ(record->required<std::uint64_t>("name").error(), "invalid type: string \"x\", expected u64");
    // A Value accepts null, so `required` only insists that the key is there.
    EXPECT_TRUE(record->required<Value>("note")->is_null());

    EXPECT_EQ(*record->optional<std::uint64_t>("note", 7), 7u);
    EXPECT_EQ(*record->optional<std::uint64_t>("absent", 7), 7u);
    EXPECT_EQ(*record->optional<std::string>("name", "fallback"), "x");
    // The fallback stands in for an absent or null field and does not hide a value of the wrong
    // type.
    EXPECT_EQ(record->optional<std::uint64_t>("name", 7).error(), "invalid type: string \"x\", expected u64");

    // The star unwraps the Result only; what is compared is still the inner optional.
    EXPECT_EQ(*record->maybe<std::string>("name"), std::optional<std::string>("x"));
    EXPECT_EQ(*record->maybe<std::string>("note"), std::nullopt);
    EXPECT_EQ(*record->maybe<std::string>("absent"), std::nullopt);

    // Only an absent key takes the default: null is a value of the wrong type.
    EXPECT_EQ(*record->defaulted<std::uint64_t>("absent", 7), 7u);
    EXPECT_EQ(*record->defaulted<std::uint64_t>("id", 7), 3u);
    EXPECT_EQ(record->defaulted<std::uint64_t>("note", 7).error(), "invalid type: null, expected u64");

    EXPECT_TRUE(record->has("name"));
    EXPECT_FALSE(record->has("note"));
    EXPECT_FALSE(record->has("absent"));

    // The list needs a name because `of` is deleted for temporaries, so passing Value::array()
    // directly would not compile.
    const Value list = Value::array();
    EXPECT_EQ(Object::of(list, "struct Record").error(), "invalid type: sequence, expected struct Record");
}

// A record of two required fields and an optional third, read in either form.
std::string header(const std::string& text) {
    auto value = parse(text);
    if (!value) return "parse failed: " + value.error();
    // The list gives each name its array position: id is element 0, status 1 and headers 2. For an
    // object it has no effect, and the keys may come in any order.
    auto record = Object::of_record(*value, "struct Header", {"id", "status", "headers"});
    if (!record) return record.error();
    auto id = record->required<std::uint64_t>("id");
    if (!id) return id.error();
    auto status = record->required<std::uint32_t>("status");
    if (!status) return status.error();
    // An absent or null third field yields an empty object, so [3, 200] reads as "3 200 {}".
    auto headers = record->optional<Value>("headers", Value::object());
    if (!headers) return headers.error();
    return std::to_string(*id) + " " + std::to_string(*status) + " " + dump(*headers);
}

TEST(JsonObject, AcceptsTheArrayOfFieldValues) {
    // An array that is too short is noticed when a required field is asked for: [3] yields id,
    // then fails on status with length 1. One that is too long is refused before any field is
    // read. In [3, null] the second position exists, so the error concerns its type and not the
    // length.
    const std::vector<Case> cases = {
        {"[3, 200]", "3 200 {}"},
        {"[3, 200, {\"a\": \"b\"}]", "3 200 {\"a\":\"b\"}"},
        {"{\"status\": 200, \"id\": 3}", "3 200 {}"},
        {"[3]", "invalid length 1, expected struct Header with 3 elements"},
        {"[]", "invalid length 0, expected struct Header with 3 elements"},
        {"[3, 200, {}, 0]", "invalid length 4, expected fewer elements in array"},
        {"[3, null]", "invalid type: null, expected u32"},
        {"{\"id\": 3}", "missing field `status`"},
        {"null", "invalid type: null, expected struct Header"},
    };
    for (const auto& c : cases) EXPECT_EQ(header(c.input), c.expected) << c.input;
}

}  // namespace
