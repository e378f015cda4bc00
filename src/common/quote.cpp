// quote.cpp — the quoted forms of quote.h.
#include "common/quote.h"

namespace common {
namespace {

constexpr char hex[] = "0123456789abcdef";

// The escapes both quoted forms share; false for a byte that has none of them.
bool named_escape(unsigned char c, std::string& out) {
    switch (c) {
        case '"': out += "\\\""; return true;
        case '\\': out += "\\\\"; return true;
        case '\t': out += "\\t"; return true;
        case '\r': out += "\\r"; return true;
        case '\n': out += "\\n"; return true;
        case '\0': out += "\\0"; return true;
        default: return false;
    }
}

}  // namespace

std::string debug_quote(std::string_view bytes) {
    std::string out = "\"";
    // The unsigned type matters: as a negative char, a byte above 0x7f would give a wrong index
    // into `hex`.
    for (unsigned char c : bytes) {
        if (named_escape(c, out)) continue;
        if (c < 0x20 || c > 0x7e) {
            out += "\\x";
            // High half first: 0x1b gives hex[1] and hex[11], so "1b".
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string literal_escape(std::string_view text, bool c1) {
    std::string out;
    out.reserve(text.size());
    auto code_point = [&](unsigned value) {
        out += "\\u{";
        if (value >= 0x10) out += hex[value >> 4];
        out += hex[value & 15];
        out += '}';
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // Zero at the end of the text lies outside 0x80 to 0x9f, so a final lone C2 is copied as
        // it is.
        auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (named_escape(c, out)) continue;
        if (c < 0x20 || c == 0x7f) {
            code_point(c);
        } else if (c1 && c == 0xc2 && next >= 0x80 && next <= 0x9f) {
            code_point(next);  // U+0080 to U+009F are C2 80 to C2 9F
            // The second byte is already part of the escape; without this step it would also be
            // copied raw.
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string literal_quote(std::string_view text) { return '"' + literal_escape(text) + '"'; }

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Reads only the input, never `out`, so the "&" of an entity just written is not escaped
    // again.
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace common
