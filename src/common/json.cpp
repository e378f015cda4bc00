// json.cpp — the strict reader, the compact writer and the typed decoders of json.h.
//
// The reader is a small recursive-descent parser of its own that builds nlohmann values. nlohmann's parser cannot
// serve here: its events carry no input position (a duplicate key must name where it is), it skips a byte-order
// mark, it reads "-0" as the integer 0 (a signed number that an unsigned decoder would then accept) and its error
// texts are not the ones the rest of the system reports. Error positions follow serde_json's rules: most errors point
// at the offending byte (column counted up to and including it), errors found after a token ends (a duplicate key,
// invalid UTF-8 in a string) point just past that token.
//
// Depth is capped at 127 nested containers, so neither this parser nor nlohmann's recursive writer and destructor
// can run out of stack on hostile input. Object members are appended directly and checked for repeats with a hash
// set, so a large object costs linear time rather than nlohmann's quadratic key search.

#include "common/json.h"

#include "common/quote.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <unordered_set>
#include <utility>

namespace common::json {
namespace {

constexpr int depth_limit = 128;  // opening the 128th nested container fails, as in serde_json
// Members up to which a duplicate key is found by a linear search, and the most an object reserves up front.
constexpr std::size_t small_object = 16;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Length of the well-formed UTF-8 sequence at the start of `s` (Unicode table 3-7: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when there is none.
std::size_t utf8_sequence(std::string_view s) {
    auto byte = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    unsigned b0 = byte(0), b1 = byte(1);
    auto tail = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) return tail(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
        return b1 >= lo && b1 <= hi && tail(2) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return b1 >= lo && b1 <= hi && tail(2) && tail(3) ? 4 : 0;
    }
    return 0;
}

// Whether a number token that from_chars found out of range is too large (rather than too small, which reads as
// zero, as serde_json has it): the sign of its decimal exponent decides.
bool overflows(std::string_view token) {
    std::size_t i = token.front() == '-' ? 1 : 0;
    std::int64_t magnitude = 0;  // decimal exponent of the first non-zero digit, before the written exponent
    bool seen_nonzero = false;
    for (; i < token.size() && is_digit(token[i]); ++i) {
        if (seen_nonzero) {
            ++magnitude;
        } else if (token[i] != '0') {
            seen_nonzero = true;
        }
    }
    if (i < token.size() && token[i] == '.') {
        for (++i; i < token.size() && is_digit(token[i]); ++i) {
            if (seen_nonzero) continue;
            --magnitude;
            if (token[i] != '0') seen_nonzero = true;
        }
    }
    std::int64_t exponent = 0;
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        bool negative = token[i] == '-';
        if (token[i] == '-' || token[i] == '+') ++i;
        for (; i < token.size(); ++i) exponent = std::min<std::int64_t>(exponent * 10 + (token[i] - '0'), 1 << 30);
        if (negative) exponent = -exponent;
    }
    return magnitude + exponent > 0;
}

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    Result<Value> run() {
        Value out;
        if (!value(out)) return fail(std::move(error_));
        skip_space();
        if (!at_end()) {
            peek_error("trailing characters");
            return fail(std::move(error_));
        }
        return out;
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }
    void skip_space() {
        while (!at_end() && is_space(peek())) ++pos_;
    }

    // `index` is the number of bytes the error position covers.
    bool error_at(std::size_t index, std::string_view what) {
        std::size_t line = 1, line_start = 0;
        for (std::size_t i = 0; i < index; ++i) {
            if (text_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        error_ =
            std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
        return false;
    }
    // At the byte under the cursor, counted in; at the end of the input, the end.
    bool peek_error(std::string_view what) { return error_at(std::min(pos_ + 1, text_.size()), what); }
    // Just past what has been consumed.
    bool error_here(std::string_view what) { return error_at(pos_, what); }

    // `members` is the size of the previous object among the same array's elements, if any: records of one kind
    // usually follow each other, so an object reserves room for as many members up front.
    bool value(Value& out, std::size_t* members = nullptr) {
        skip_space();
        if (at_end()) return peek_error("EOF while parsing a value");
        switch (peek()) {
            case 'n': out = nullptr; return literal("null");
            case 't': out = true; return literal("true");
            case 'f': out = false; return literal("false");
            case '"': {
                std::string s;
                if (!string(s)) return false;
                out = std::move(s);
                return true;
            }
            case '[': return array(out);
            case '{': return object(out, members);
            default:
                if (peek() == '-' || is_digit(peek())) return number(out);
                return peek_error("expected value");
        }
    }

    bool literal(std::string_view word) {
        ++pos_;
        for (char c : word.substr(1)) {
            if (at_end()) return error_here("EOF while parsing a value");
            if (text_[pos_++] != c) return error_here("expected ident");
        }
        return true;
    }

    bool string(std::string& out) {
        ++pos_;
        bool invalid_utf8 = false;  // reported once the string is complete, as serde_json does
        while (true) {
            std::size_t run = pos_;
            while (run < text_.size()) {
                auto c = static_cast<unsigned char>(text_[run]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++run;
            }
            out.append(text_.substr(pos_, run - pos_));
            pos_ = run;
            if (at_end()) return error_here("EOF while parsing a string");
            auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++pos_;
                if (invalid_utf8) return error_here("invalid unicode code point");
                return true;
            }
            if (c == '\\') {
                ++pos_;
                if (!unescape(out)) return false;
            } else if (c < 0x20) {
                ++pos_;
                return error_here("control character (\\u0000-\\u001F) found while parsing a string");
            } else {
                std::size_t n = utf8_sequence(text_.substr(pos_));
                if (n == 0) {
                    invalid_utf8 = true;
                    n = 1;
                }
                out.append(text_.substr(pos_, n));
                pos_ += n;
            }
        }
    }

    bool unescape(std::string& out) {
        if (at_end()) return error_here("EOF while parsing a string");
        switch (text_[pos_++]) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': break;
            default: return error_here("invalid escape");
        }
        std::uint32_t first = 0;
        if (!hex4(first)) return false;
        // serde_json's wording for a lone surrogate of either kind.
        if (first >= 0xDC00 && first <= 0xDFFF) return error_here("lone leading surrogate in hex escape");
        if (first < 0xD800 || first > 0xDBFF) {
            append_utf8(out, first);
            return true;
        }
        for (char expected : {'\\', 'u'}) {
            if (at_end()) return error_here("EOF while parsing a string");
            if (text_[pos_++] != expected) return error_here("unexpected end of hex escape");
        }
        std::uint32_t second = 0;
        if (!hex4(second)) return false;
        if (second < 0xDC00 || second > 0xDFFF) return error_here("lone leading surrogate in hex escape");
        append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
        return true;
    }

    bool hex4(std::uint32_t& out) {
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return error_here("EOF while parsing a string");
            int digit = hex_value(text_[pos_++]);
            if (digit < 0) return error_here("invalid escape");
            out = out * 16 + static_cast<std::uint32_t>(digit);
        }
        return true;
    }

    bool digits() {
        if (at_end() || !is_digit(peek())) return false;
        while (!at_end() && is_digit(peek())) ++pos_;
        return true;
    }

    bool number(Value& out) {
        std::size_t start = pos_;
        bool negative = peek() == '-';
        if (negative) ++pos_;
        if (at_end() || !is_digit(peek())) return peek_error("invalid number");
        if (peek() == '0') {
            ++pos_;
            if (!at_end() && is_digit(peek())) return peek_error("invalid number");
        } else {
            digits();
        }
        bool integral = true;
        if (!at_end() && peek() == '.') {
            integral = false;
            ++pos_;
            if (!digits()) return peek_error(at_end() ? "EOF while parsing a value" : "invalid number");
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            integral = false;
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            if (!digits()) return peek_error("invalid number");
        }
        std::string_view token = text_.substr(start, pos_ - start);

        if (integral) {
            std::uint64_t magnitude = 0;
            auto [end, ec] = std::from_chars(token.data() + negative, token.data() + token.size(), magnitude);
            if (ec == std::errc()) {
                constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
                if (!negative) {
                    out = magnitude;
                    return true;
                }
                // "-0" is not an unsigned integer: like serde_json, it reads as the double -0.0.
                if (magnitude == 0) {
                    out = -0.0;
                    return true;
                }
                if (magnitude <= min_magnitude) {
                    out = magnitude == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                                     : -static_cast<std::int64_t>(magnitude);
                    return true;
                }
            }
            // Beyond 64 bits: a double, which no integer decoder accepts.
        }
        double d = 0;
        auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
        if (ec == std::errc::result_out_of_range) {
            if (overflows(token)) return error_here("number out of range");
            d = negative ? -0.0 : 0.0;
        } else if (ec != std::errc() || end != token.data() + token.size()) {
            return error_here("invalid number");  // cannot happen for a token of the grammar above
        }
        out = d;
        return true;
    }

    bool enter() {
        if (++depth_ >= depth_limit) return peek_error("recursion limit exceeded");
        ++pos_;
        return true;
    }

    bool array(Value& out) {
        if (!enter()) return false;
        out = Value::array();
        std::size_t sibling_members = 0;
        skip_space();
        if (at_end()) return peek_error("EOF while parsing a list");
        if (peek() != ']') {
            while (true) {
                Value element;
                if (!value(element, &sibling_members)) return false;
                out.push_back(std::move(element));
                skip_space();
                if (at_end()) return peek_error("EOF while parsing a list");
                if (peek() == ']') break;
                if (peek() != ',') return peek_error("expected `,` or `]`");
                ++pos_;
                skip_space();
                if (!at_end() && peek() == ']') return peek_error("trailing comma");
            }
        }
        ++pos_;
        --depth_;
        return true;
    }

    bool object(Value& out, std::size_t* size_hint) {
        if (!enter()) return false;
        out = Value::object();
        auto& members = out.get_ref<Value::object_t&>();
        // Capped, so that one large object cannot make every small one after it reserve as much.
        if (size_hint) members.reserve(std::min(*size_hint, small_object));
        // Duplicate keys are looked for among the members; a large object gets a set of its keys.
        std::unordered_set<std::string> keys;
        auto seen = [&](const std::string& key) {
            if (members.size() < small_object) {
                for (const auto& member : members) {
                    if (member.first == key) return true;
                }
                return false;
            }
            if (keys.empty()) {
                for (const auto& member : members) keys.insert(member.first);
            }
            return !keys.insert(key).second;
        };
        skip_space();
        if (at_end()) return peek_error("EOF while parsing an object");
        if (peek() != '}') {
            while (true) {
                if (at_end()) return peek_error("EOF while parsing a value");
                if (peek() != '"') return peek_error("key must be a string");
                std::string key;
                if (!string(key)) return false;
                if (seen(key)) return error_here("duplicate field `" + common::literal_escape(key, false) + "`");
                skip_space();
                if (at_end()) return peek_error("EOF while parsing an object");
                if (peek() != ':') return peek_error("expected `:`");
                ++pos_;
                Value member;
                if (!value(member)) return false;
                members.emplace_back(std::move(key), std::move(member));
                skip_space();
                if (at_end()) return peek_error("EOF while parsing an object");
                if (peek() == '}') break;
                if (peek() != ',') return peek_error("expected `,` or `}`");
                ++pos_;
                skip_space();
                if (!at_end() && peek() == '}') return peek_error("trailing comma");
            }
        }
        ++pos_;
        --depth_;
        if (size_hint) *size_hint = members.size();
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    std::string error_;
};

template <class T>
Result<T> decode_integer(const Value& value, std::string_view expected) {
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (std::in_range<T>(n)) return static_cast<T>(n);
    } else if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        if (std::in_range<T>(n)) return static_cast<T>(n);
    } else {
        return fail(detail::invalid_type(value, expected));
    }
    return fail("invalid value: " + detail::unexpected(value) + ", expected " + std::string(expected));
}

}  // namespace

std::string float_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));  // "-1.2345e+20"
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e + 1);
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    if (exponent < 0) {
        out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else if (digits.size() <= static_cast<std::size_t>(exponent) + 1) {
        out += digits + std::string(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(exponent) + 1) + "." +
               digits.substr(static_cast<std::size_t>(exponent) + 1);
    }
    return out;
}

Result<Value> parse(std::string_view text) { return Parser(text).run(); }

namespace {

// nlohmann's compact writer, whose output is the format; with the replacing error handler it cannot throw.
std::string nlohmann_dump(const Value& value) { return value.dump(-1, ' ', false, Value::error_handler_t::replace); }

// A string as nlohmann writes it, without its per-byte state machine: valid UTF-8 is copied in runs, with
// `"`, `\` and the control characters escaped; a string with invalid UTF-8 is left to nlohmann, whose way of
// replacing it is the format.
void write_string(std::string& out, const std::string& text) {
    static constexpr char hex[] = "0123456789abcdef";
    const std::size_t start = out.size();
    out += '"';
    std::size_t copied = 0, i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            std::size_t n = utf8_sequence(std::string_view(text).substr(i));
            if (n == 0) {
                out.resize(start);
                out += nlohmann_dump(Value(text));
                return;
            }
            i += n;
            continue;
        }
        out.append(text, copied, i - copied);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
        copied = ++i;
    }
    out.append(text, copied, text.size() - copied);
    out += '"';
}

template <class Integer>
void write_integer(std::string& out, Integer n) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
    out.append(buffer, end);
}

void write(std::string& out, const Value& value) {
    switch (value.type()) {
        case Value::value_t::null: out += "null"; return;
        case Value::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case Value::value_t::number_integer: write_integer(out, value.get<std::int64_t>()); return;
        case Value::value_t::number_unsigned: write_integer(out, value.get<std::uint64_t>()); return;
        case Value::value_t::string: write_string(out, value.get_ref<const std::string&>()); return;
        case Value::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                write(out, element);
            }
            out += ']';
            return;
        }
        case Value::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.get_ref<const Value::object_t&>()) {
                if (!first) out += ',';
                first = false;
                write_string(out, key);
                out += ':';
                write(out, member);
            }
            out += '}';
            return;
        }
        default: out += nlohmann_dump(value); return;  // doubles (their shortest digits), and kinds never read
    }
}

}  // namespace

std::string dump(const Value& value) {
    std::string out;
    write(out, value);
    return out;
}

void append(std::string& out, const Value& value) { write(out, value); }

void append_string(std::string& out, const std::string& text) { write_string(out, text); }

namespace detail {

std::string unexpected(const Value& value) {
    switch (value.type()) {
        case Value::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Value::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Value::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Value::value_t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
        case Value::value_t::string:
            return "string \"" + common::literal_escape(value.get_ref<const std::string&>(), false) + "\"";
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        case Value::value_t::binary: return "byte array";
        case Value::value_t::null:
        case Value::value_t::discarded: break;
    }
    return "null";
}

Result<bool> Decoder<bool>::decode(const Value& value) {
    if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

Result<std::string> Decoder<std::string>::decode(const Value& value) {
    if (!value.is_string()) return fail(invalid_type(value, "a string"));
    return value.get_ref<const std::string&>();
}

Result<std::string_view> Decoder<std::string_view>::decode(const Value& value) {
    if (!value.is_string()) return fail(invalid_type(value, "a string"));
    return std::string_view(value.get_ref<const std::string&>());
}

Result<std::uint64_t> Decoder<std::uint64_t>::decode(const Value& value) {
    return decode_integer<std::uint64_t>(value, "u64");
}

Result<std::uint16_t> Decoder<std::uint16_t>::decode(const Value& value) {
    return decode_integer<std::uint16_t>(value, "u16");
}

Result<std::uint32_t> Decoder<std::uint32_t>::decode(const Value& value) {
    return decode_integer<std::uint32_t>(value, "u32");
}

Result<std::int64_t> Decoder<std::int64_t>::decode(const Value& value) {
    return decode_integer<std::int64_t>(value, "i64");
}

Result<double> Decoder<double>::decode(const Value& value) {
    if (!value.is_number()) return fail(invalid_type(value, "f64"));
    return value.get<double>();
}

}  // namespace detail

Result<Object> Object::of(const Value& value, std::string_view what) {
    if (!value.is_object()) return fail(detail::invalid_type(value, what));
    return Object(value, what, {});
}

Result<Object> Object::of_record(const Value& value, std::string_view what,
                                 std::initializer_list<std::string_view> field_order) {
    if (value.is_object()) return Object(value, what, {});
    if (!value.is_array()) return fail(detail::invalid_type(value, what));
    if (value.size() > field_order.size()) {
        return fail("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    }
    return Object(value, what, std::vector<std::string>(field_order.begin(), field_order.end()));
}

const Value* Object::find(std::string_view key) const {
    if (value_->is_object()) {
        for (const auto& [name, member] : value_->get_ref<const Value::object_t&>()) {
            if (name == key) return &member;
        }
        return nullptr;
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i] == key) return i < value_->size() ? &(*value_)[i] : nullptr;
    }
    return nullptr;
}

std::string Object::missing(std::string_view key) const {
    if (value_->is_array() && std::find(fields_.begin(), fields_.end(), key) != fields_.end()) {
        return "invalid length " + std::to_string(value_->size()) + ", expected " + what_ + " with " +
               std::to_string(fields_.size()) + " elements";
    }
    return "missing field `" + std::string(key) + "`";
}

bool Object::has(std::string_view key) const {
    const Value* found = find(key);
    return found && !found->is_null();
}

}  // namespace common::json
