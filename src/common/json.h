// json.h — the strict JSON reader and the compact writer that every JSON record of the program goes through.
//
// Reading is strict: the text is exactly one JSON value with only white space (space, tab, line feed, carriage
// return) around it, strings are valid UTF-8, no object holds a key twice and containers nest at most 127 deep.
// A failure reads "<description> at line L column C", where L counts from 1 and C is the number of bytes since the
// last line break, 0 at the start of the input; the descriptions follow serde_json's wording ("trailing
// characters", "duplicate field `a`", "EOF while parsing a value").
//
// Numbers keep how they were written: a number without fraction or exponent that fits 64 bits is an integer
// (unsigned when not negative); everything else, "-0" and integers beyond 64 bits included, is a double. So 1.0 and
// 1e2 are never integers, and no decoder can wrap a number that did not fit.
//
// Typed reading (`decode`, `Object`) describes a mismatch the way serde does ("invalid type: string \"x\", expected
// u64", "missing field `id`"); those texts carry no position, since they come from the parsed value.
//
// Everything here is a pure function of its arguments, safe on any thread; no exception leaves this module.
#pragma once

#include "common/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::json {

using Value = nlohmann::ordered_json;

// Exactly one JSON value; only white space may follow it. A key given twice in any object is an error; invalid
// UTF-8 is an error.
Result<Value> parse(std::string_view text);

// Compact output (no spaces, no line breaks), object keys in insertion order; invalid UTF-8 inside strings is
// replaced by U+FFFD.
std::string dump(const Value& value);
// The same text appended to `out`, and a string alone as `dump` writes it: for answers written piece by piece,
// which need not build a tree of values first.
void append(std::string& out, const Value& value);
void append_string(std::string& out, const std::string& text);

// A double as a JSON number text: its shortest round-trip digits in plain decimal notation (never an exponent),
// with ".0" when integral ("5.0", "100000000000000000000000.0"). NaN and infinities give "NaN", "inf", "-inf".
std::string float_text(double value);

namespace detail {

// What a mismatch calls the value it found: "null", "boolean `true`", "integer `5`", "floating point `1.0`",
// "string \"x\"", "sequence", "map".
std::string unexpected(const Value& value);
inline std::string invalid_type(const Value& value, std::string_view expected) {
    return "invalid type: " + unexpected(value) + ", expected " + std::string(expected);
}

// One decoder per supported type; any other T does not compile.
template <class T>
struct Decoder;
template <>
struct Decoder<bool> {
    static Result<bool> decode(const Value& value);
};
template <>
struct Decoder<std::string> {
    static Result<std::string> decode(const Value& value);
};
// A view of the value's own text: valid for as long as the value lives unchanged.
template <>
struct Decoder<std::string_view> {
    static Result<std::string_view> decode(const Value& value);
};
template <>
struct Decoder<std::uint64_t> {
    static Result<std::uint64_t> decode(const Value& value);
};
template <>
struct Decoder<std::uint16_t> {
    static Result<std::uint16_t> decode(const Value& value);
};
template <>
struct Decoder<std::uint32_t> {
    static Result<std::uint32_t> decode(const Value& value);
};
template <>
struct Decoder<std::int64_t> {
    static Result<std::int64_t> decode(const Value& value);
};
template <>
struct Decoder<double> {
    static Result<double> decode(const Value& value);
};
template <>
struct Decoder<Value> {
    static Result<Value> decode(const Value& value) { return value; }
};
template <class T>
struct Decoder<std::vector<T>> {
    static Result<std::vector<T>> decode(const Value& value) {
        if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
        std::vector<T> out;
        out.reserve(value.size());
        for (const auto& element : value) {
            auto decoded = Decoder<T>::decode(element);
            if (!decoded) return fail(decoded.error());
            out.push_back(std::move(decoded).value());
        }
        return out;
    }
};

}  // namespace detail

// Typed decoding of one value. T is one of: bool, std::string, std::uint64_t, std::uint32_t, std::uint16_t,
// std::int64_t, double, Value (any value, null included), std::vector<T> of those. Integers accept only integer numbers
// within the type's range ("invalid value: integer `-1`, expected u64"); double accepts any number.
template <class T>
Result<T> decode(const Value& value) {
    return detail::Decoder<T>::decode(value);
}

// Strict reading of a record field by field. The view refers to the value it was made from, which must outlive it.
// Keys are compared byte for byte; keys the reader does not ask for are ignored.
class Object {
public:
    // Fails with "invalid type: <kind>, expected <what>" when the value is not an object; `what` is the record's
    // expectation as serde words it, e.g. "struct Manifest" or "a map".
    static Result<Object> of(const Value& value, std::string_view what);

    // Like `of`, and also accepts the record as an array of its field values in `field_order`. An array longer than
    // the field list fails with "invalid length N, expected fewer elements in array"; a shorter one leaves the last
    // fields absent, so `optional` and `maybe` give their defaults and `required` fails with "invalid length N,
    // expected <what> with M elements".
    static Result<Object> of_record(const Value& value, std::string_view what,
                                    std::initializer_list<std::string_view> field_order);
    // A view of a temporary would dangle at once.
    static Result<Object> of(Value&&, std::string_view) = delete;
    static Result<Object> of_record(Value&&, std::string_view, std::initializer_list<std::string_view>) = delete;

    // Absent key: "missing field `key`" (array form: the invalid-length text). Wrong type: the decode<T> text.
    template <class T>
    Result<T> required(std::string_view key) const {
        const Value* found = find(key);
        if (!found) return fail(missing(key));
        return decode<T>(*found);
    }
    // Absent key or null: the fallback.
    template <class T>
    Result<T> optional(std::string_view key, T fallback) const {
        const Value* found = find(key);
        if (!found || found->is_null()) return fallback;
        return decode<T>(*found);
    }
    // Absent key: the fallback; a value that is there, null included, must decode (serde's `#[serde(default)]`).
    template <class T>
    Result<T> defaulted(std::string_view key, T fallback) const {
        const Value* found = find(key);
        if (!found) return fallback;
        return decode<T>(*found);
    }
    // Absent key or null: nullopt.
    template <class T>
    Result<std::optional<T>> maybe(std::string_view key) const {
        const Value* found = find(key);
        if (!found || found->is_null()) return std::optional<T>();
        auto decoded = decode<T>(*found);
        if (!decoded) return fail(decoded.error());
        return std::optional<T>(std::move(decoded).value());
    }
    // Present and not null.
    bool has(std::string_view key) const;
    // The value as given: the object, or for the array form the array.
    const Value& value() const { return *value_; }

private:
    Object(const Value& value, std::string_view what, std::vector<std::string> fields)
        : value_(&value), what_(what), fields_(std::move(fields)) {}
    const Value* find(std::string_view key) const;
    std::string missing(std::string_view key) const;

    const Value* value_;
    std::string what_;
    std::vector<std::string> fields_;  // the field order; used only when the value is an array
};

}  // namespace common::json
