// text.cpp — the helpers of text.h.
#include "common/text.h"

namespace common {
namespace {

// One scan for both UTF-8 helpers: the length of the valid sequence at `i`, or 0 with `bad` the bytes to replace.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c == 0xe0) {
        len = 3, lo = 0xa0;
    } else if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) {
        len = 3;
    } else if (c == 0xed) {
        len = 3, hi = 0x9f;  // no surrogates
    } else if (c == 0xf0) {
        len = 4, lo = 0x90;
    } else if (c >= 0xf1 && c <= 0xf3) {
        len = 4;
    } else if (c == 0xf4) {
        len = 4, hi = 0x8f;  // nothing above U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
    std::size_t j = 1;
    for (; j < len && i + j < s.size(); ++j) {
        unsigned char d = byte(i + j);
        if (j == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xbf)) break;
    }
    if (j == len) return len;
    bad = j;  // the longest start of a valid sequence counts as one fault
    return 0;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = ascii_lower(c);
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        std::size_t len = sequence_at(bytes, i, bad);
        if (len) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out += "\xef\xbf\xbd";
            i += bad;
        }
    }
    return out;
}

bool valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad = 0;
        std::size_t len = sequence_at(bytes, i, bad);
        if (!len) return false;
        i += len;
    }
    return true;
}

}  // namespace common
