// url.cpp — the URL Standard's basic URL parser as a byte-wise state machine, its host parsers and serialisers.
//
// The state machine runs over UTF-8 bytes rather than code points: every code point that steers a state is ASCII,
// and every non-ASCII code point is in each percent-encode set, so encoding its bytes one by one gives the same text
// as encoding the code point. Each state consumes or re-reads a byte a bounded number of times and path segments
// are pushed and popped, never rescanned, so time is linear in the input. Pure functions; no shared state.
//
// Where this differs from Node 20 (url_cases.json lists each case with its reason):
// - Domain to ASCII is libidn2: the UTS #46 mapping, then IDNA2008's rules, which refuse what UTS #46 allows in
//   labels that need Punycode: symbols and emoji ("☃.example"), ASCII punctuation ("ü$.example"), a leading or
//   trailing hyphen or "--" in positions 3 and 4, labels over 63 bytes: names IDNA2008 registries do not accept.
//   ASCII labels other than A-labels never reach libidn2, so "-a-.example", "a_b.example" and long ASCII labels
//   behave exactly as in Node. An A-label that decodes to ASCII only ("xn--ab-") fails, as UTS #46 now requires.
// - Node 20 has three bugs that this follows the URL Standard on: "x#" against an opaque-path base, a final "."
//   segment after one starting with "." ("http://h/a/.b/."), a final ".." in a non-special URL ("sc:/..").
#include "common/url.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>

#include <idn2.h>

#include "common/percent.h"
#include "common/text.h"

namespace url {
namespace {

// Input bytes are widened through unsigned char to 0..255, so -1 cannot collide with one. A NUL
// byte in the text therefore stays data and does not read as the end.
constexpr int eof = -1;

// These classifiers take an int so that eof can be passed straight in; -1 lies outside every range
// tested and simply answers false.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Valid only after is_hex has accepted c. Setting bit 0x20 folds upper case onto lower case: 'F'
// (0x46) becomes 'f' (0x66), giving 5 + 10 = 15.
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
using common::ascii_lower;

// Folds ASCII letters only, which is enough for the "%2e" spellings it is used on.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Names which bytes must be escaped in which part of the URL. The sets are not all nested:
// fragment escapes "`" but not "#", while query does the reverse.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// '%' is in none of the sets, so an escape already present in the input passes through unchanged:
// "%41" in a path stays "%41" and is neither decoded nor turned into "%2541".
bool in_encode_set(unsigned char c, EncodeSet set) {
    // Shared by every set: controls, DEL and all bytes from 0x80 up. This is what makes c0_control
    // below able to answer false for everything that is left.
    if (c < 0x20 || c > 0x7E) return true;
    auto query = [c] { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; };
    auto path = [&] { return query() || c == '?' || c == '`' || c == '{' || c == '}'; };
    switch (set) {
        case EncodeSet::c0_control: return false;
        case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::query: return query();
        // The apostrophe is the one difference from query, so "?it's" becomes "?it%27s" under http
        // but stays as written under a non-special scheme.
        case EncodeSet::special_query: return query() || c == '\'';
        case EncodeSet::path: return path();
        case EncodeSet::userinfo:
            // The range '[' to '^' covers "[", "\", "]" and "^". Escaping ":" and "@" here keeps
            // href() unambiguous, since those two bytes delimit the credentials when the result is
            // parsed again.
            return path() || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
                   c == '|';
    }
    return true;
}

// Appends one byte, either as it is or as "%" and two upper-case hex digits. The byte must arrive
// unsigned: the shift by 4 is used as an index into digits, so 0xE9 gives 14 and 9, hence "%E9".
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
    static constexpr char digits[] = "0123456789ABCDEF";
    if (!in_encode_set(c, set)) {
        out.push_back(static_cast<char>(c));
        return;
    }
    out.push_back('%');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
}

// Appends to out without clearing it, so callers can build a component piece by piece.
void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
    for (char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
}

// Replaces each maximal ill-formed subsequence with U+FFFD, as the Encoding Standard's UTF-8 decoder does, so that
// the rest of the parser may treat every byte from 0x80 up as part of a well-formed code point.
std::string to_well_formed_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        auto b = static_cast<unsigned char>(in[i]);
        if (b < 0x80) {
            out.push_back(in[i++]);
            continue;
        }
        // Number of continuation bytes the lead byte calls for. It stays 0 for bytes that cannot
        // start a sequence: stray continuations, 0xC0 and 0xC1 (overlong forms), and 0xF5 upwards
        // (beyond U+10FFFF).
        std::size_t need = 0;
        // Allowed range of the next continuation byte. Some lead bytes narrow it for the second
        // byte only, which rules out bad code points without decoding them.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF)
            need = 1;
        else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            // 0xE0 followed by less than 0xA0 would be an overlong form of a code point that fits
            // in two bytes.
            if (b == 0xE0) lo = 0xA0;
            // 0xED followed by more than 0x9F would encode a surrogate, U+D800 to U+DFFF.
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            // The same two limits for four-byte forms: below 0x90 after 0xF0 is overlong, and
            // above 0x8F after 0xF4 exceeds U+10FFFF.
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        std::size_t j = i + 1;
        bool ok = need > 0;
        for (std::size_t k = 0; ok && k < need; ++k, ++j) {
            if (j >= in.size()) {
                ok = false;
                break;
            }
            auto cb = static_cast<unsigned char>(in[j]);
            // On a mismatch j is left on the offending byte, which is then read again as a
            // possible start. E2 82 41 thus yields one U+FFFD followed by "A", and the ASCII byte
            // is not swallowed.
            if (cb < lo || cb > hi) {
                ok = false;
                break;
            }
            // The narrowed range applies to the second byte alone; later continuation bytes take
            // the full 0x80 to 0xBF.
            lo = 0x80;
            hi = 0xBF;
        }
        if (ok) {
            out.append(in.substr(i, j - i));
        } else {
            out.append("\xEF\xBF\xBD");
            if (j == i) ++j;
            if (need == 0) j = i + 1;
        }
        i = j;
    }
    return out;
}

// A well-formed string is one the repair leaves unchanged. A literal U+FFFD in the input passes,
// because it is itself well formed.
bool is_well_formed_utf8(std::string_view s) { return to_well_formed_utf8(s) == s; }

// Doubles as the table of special schemes that have a port; -1 means there is none. The scheme
// must already be in lower case, as the scheme state leaves it.
int default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return -1;
}

// "file" has to be named separately: it is special but has no default port, which is also why
// origin() can use the port lookup to tell it apart from http.
bool is_special_scheme(std::string_view scheme) { return default_port(scheme) >= 0 || scheme == "file"; }

bool is_forbidden_host_code_point(char c) {
    // The length is given explicitly because the set starts with a NUL; built from the bare
    // literal, the view would stop there and be empty. Adding a character means changing the 17 as
    // well.
    static constexpr std::string_view forbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
    return forbidden.find(c) != std::string_view::npos;
}

// Stricter than the opaque-host check: a domain has been percent-decoded by now, so a "%" that is
// still there is a real one and not the start of an escape.
bool is_forbidden_domain_code_point(char c) {
    auto b = static_cast<unsigned char>(c);
    return is_forbidden_host_code_point(c) || b <= 0x1F || c == '%' || b == 0x7F;
}

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// The normalised form uses ":". The path state rewrites "C|" to "C:" when it stores the first
// segment, so stored file paths can be tested with this stricter form.
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

// The letter counts only when it fills a whole segment: "C:/x" and "C|" match, "C:x" does not,
// since its third byte is neither a slash nor the start of a query or fragment.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The escaped dot is recognised here because the path buffer keeps escapes as written; without
// this "/a/%2E/b" would keep a segment that other software may treat as a dot.
bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
    return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// ---- IPv4 -------------------------------------------------------------------------------------------------------

// Values above 2^32 are held at 2^32 + 1: that already fails every range check, and digits go on being checked.
constexpr std::uint64_t ipv4_cap = (std::uint64_t{1} << 32) + 1;

// Reads one part as decimal, octal (leading 0) or hex (leading 0x), or returns nullopt if a digit
// does not fit the radix. "0x1F" is 31, "010" is 8, "08" fails. A lone "0" is too short for the
// octal prefix and reads as decimal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        // A bare "0x" leaves nothing to read, so the loop is skipped and the value is 0, not a
        // failure.
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : s) {
        int d;
        if (radix == 16 && is_hex(c))
            d = hex_value(c);
        else if (c >= '0' && c < '0' + std::min(radix, 10))
            d = c - '0';
        else
            return std::nullopt;
        // Capping at each step keeps the product far below 2^64 however long the part is, so it
        // cannot wrap round to a small value that would look valid.
        value = std::min(value * radix + d, ipv4_cap);
    }
    return value;
}

// The last dot-separated part (one trailing empty part aside) decides whether a host must be an IPv4 address.
bool ends_in_number(std::string_view s) {
    if (s.empty()) return false;
    if (s.back() == '.') s.remove_suffix(1);
    std::string_view last = s.substr(s.rfind('.') + 1);  // npos + 1 == 0
    if (last.empty()) return false;
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_digit(c);
    // All-digit parts count even when they are not valid numbers: "a.09" is judged numeric here
    // and then refused by parse_ipv4, instead of being accepted as a domain name. The second test
    // adds hex parts such as "0x7f".
    return all_digits || parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, the last of which fills all the bytes the earlier ones leave. "1.2.3"
// has last = 3 covering two bytes, so the result is 0x01020003, written back as 1.2.0.3.
std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    while (true) {
        std::size_t dot = s.find('.');
        // Tested before the part is stored, so a fifth part fails here instead of writing past the
        // end of numbers.
        if (count == 4) return std::nullopt;
        // With no dot left, find returns npos and substr takes the rest of the string. An empty
        // part, as in "1..2", fails inside parse_ipv4_number.
        auto n = parse_ipv4_number(s.substr(0, dot));
        if (!n) return std::nullopt;
        numbers[count++] = *n;
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    for (std::size_t i = 0; i + 1 < count; ++i)
        if (numbers[i] > 255) return std::nullopt;
    std::uint64_t last = numbers[count - 1];
    // The limit is 256 to the power 5 - count: 2^32 for a single part, 2^8 for four. This is also
    // where a part held at the cap is refused.
    if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
    std::uint64_t address = last;
    // Part i always lands in byte 3 - i from the bottom, whatever the count; the range check on
    // last guarantees that it does not overlap these bytes.
    for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift) out.push_back('.');
    }
    return out;
}

// ---- IPv6 -------------------------------------------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

// Takes the text between the brackets. Pieces are filled from the left as they are read; if "::"
// was seen, the pieces after it are moved to the right-hand end afterwards.
std::optional<Ipv6> parse_ipv6(std::string_view s) {
    Ipv6 address{};
    int piece = 0;
    // Index of the piece just after the one slot reserved for "::", or -1 while no "::" has been
    // seen. It is also what refuses a second "::".
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : eof; };
    if (at(p) == ':') {
        // A leading colon is valid only as part of "::".
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != eof) {
        if (piece == 8) return std::nullopt;
        // The first colon of an inner "::" was consumed as the separator after the previous piece,
        // so a colon at the start of a piece is the second one.
        if (at(p) == ':') {
            if (compress >= 0) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Stops after four hex digits; a fifth is then neither "." nor ":" nor the end and fails
        // below.
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // What was read as hex is really the first decimal number of an embedded IPv4 address,
            // so step back and read those digits again in base 10.
            p -= length;
            // The dotted form fills two pieces, so it must start at piece 6 or earlier.
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != eof) {
                int v4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (!is_digit(at(p))) return std::nullopt;
                while (is_digit(at(p))) {
                    int number = at(p) - '0';
                    // -1 marks "no digit yet", which lets 0 mean a real leading zero: "0" is
                    // accepted, but "01" fails on its second digit. Unlike in a plain IPv4 host,
                    // octal is not understood here.
                    if (v4_piece < 0)
                        v4_piece = number;
                    else if (v4_piece == 0)
                        return std::nullopt;
                    else
                        v4_piece = v4_piece * 10 + number;
                    if (v4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            // The dotted form must be complete and last; the loop above ran to the end of the
            // text, so nothing can follow it.
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single trailing colon promises a piece that does not come, so "1:" fails, whereas
            // "1::" still has its second colon here and goes on.
            if (at(p) == eof) return std::nullopt;
        } else if (at(p) != eof) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    // Moves the pieces after "::" to the end, last one first, swapping zeros into their place. For
    // "1::2", compress is 2 and piece is 3, so one swap moves address[2] to address[7], leaving 1,
    // six zeros, 2.
    if (compress >= 0) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const Ipv6& address) {
    // The first longest run of two or more zero pieces becomes "::".
    int compress = -1, best = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == compress) {
            // After an earlier piece its own ":" is already written, so one more completes the
            // "::"; at the very start both are needed. 1, six zeros, 2 gives "1:" then ":" then
            // "2".
            out += i == 0 ? "::" : ":";
            // Skips the rest of the run; the loop's own ++i accounts for the last zero piece.
            i += best - 1;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            int d = (address[i] >> shift) & 0xF;
            // Leading zeros are dropped, but the lowest digit is always written so that a zero
            // piece reads "0".
            if (d || started || shift == 0) {
                out.push_back(digits[d]);
                started = true;
            }
        }
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// ---- domains ----------------------------------------------------------------------------------------------------

// UTS #46 also separates labels at U+3002, U+FF0E and U+FF61; splitting here first keeps ASCII labels away from
// libidn2 whatever their neighbours are.
std::size_t label_end(std::string_view s, std::size_t from, std::size_t& separator_size) {
    for (std::size_t i = from; i < s.size(); ++i) {
        if (s[i] == '.') {
            separator_size = 1;
            return i;
        }
        // Near the end this view is shorter than three bytes and simply matches none of the
        // separators.
        std::string_view rest = s.substr(i, 3);
        if (rest == "\xE3\x80\x82" || rest == "\xEF\xBC\x8E" || rest == "\xEF\xBD\xA1") {
            separator_size = 3;
            return i;
        }
    }
    separator_size = 0;
    return s.size();
}

// Maps one label to its ASCII form through libidn2, with any library error reported as nullopt.
// The output is copied into a std::string before the library's buffer is released, so no caller
// has to free anything.
std::optional<std::string> idn2_lookup(const std::string& label) {
    std::uint8_t* out = nullptr;
    int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(label.c_str()), &out,
                            IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    std::optional<std::string> result;
    if (rc == IDN2_OK && out) result = reinterpret_cast<const char*>(out);
    idn2_free(out);
    return result;
}

// The inverse direction, from "xn--" to Unicode. It is needed only for the round-trip test in
// label_to_ascii.
std::optional<std::string> idn2_decode(const std::string& a_label) {
    char* out = nullptr;
    int rc = idn2_to_unicode_8z8z(a_label.c_str(), &out, 0);
    std::optional<std::string> result;
    if (rc == IDN2_OK && out) result = out;
    idn2_free(out);
    return result;
}

// Converts one label without its separator. Plain ASCII is lower-cased and returned at once,
// including the empty label, so "a..b" and a trailing dot survive; other labels go through
// libidn2.
std::optional<std::string> label_to_ascii(std::string_view label) {
    bool ascii = true;
    for (char c : label) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    std::string text(label);
    // Lower-casing comes before the prefix test so that "XN--" is recognised, and so that the
    // round trip below compares like with like.
    for (char& c : text) c = ascii_lower(c);
    bool a_label = text.starts_with("xn--");
    // UTS #46 maps ASCII only by lower-casing it; the forbidden code points are checked on the whole result.
    if (ascii && !a_label) return text;
    // libidn2 reads a C string, so a NUL would cut the label short; NUL is forbidden in a domain anyway.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    auto result = idn2_lookup(text);
    // A label with non-ASCII text is finished here; one that came in with the "xn--" prefix still
    // has to prove itself by the round trip.
    if (!result || !a_label) return result;
    // libidn2 accepts an A-label whose decoded form holds a code point that UTS #46 maps (U+00A0, U+0384). Such a
    // label is not in mapped form, so mapping its decoded form again does not give the same A-label back.
    auto decoded = idn2_decode(text);
    if (!decoded || idn2_lookup(*decoded) != text) return std::nullopt;
    return result;
}

// The failure texts name what was wrong with the URL, in the words of the common URL libraries.
constexpr const char* invalid_idna = "invalid international domain name";
constexpr const char* invalid_domain_character = "invalid domain character";

// Expects text that has already been percent-decoded, and converts it label by label. Since
// decoding comes first, an escaped "%2E" separates labels just as a written dot does.
Result<std::string> domain_to_ascii(std::string_view domain) {
    // Ill-formed UTF-8 would decode to U+FFFD, which IDNA refuses.
    if (!is_well_formed_utf8(domain)) return common::fail(invalid_idna);
    std::string out;
    std::size_t from = 0;
    while (true) {
        std::size_t separator_size = 0;
        std::size_t end = label_end(domain, from, separator_size);
        auto label = label_to_ascii(domain.substr(from, end - from));
        if (!label) return common::fail(invalid_idna);
        out += *label;
        if (separator_size == 0) break;
        // Whichever separator was found, a plain "." is written, so U+3002 and its relatives do
        // not reach the stored host.
        out.push_back('.');
        from = end + separator_size;
    }
    if (out.empty()) return common::fail(invalid_idna);
    // Checked after conversion because decoding and mapping can both bring in delimiters: "a%2Fb"
    // now holds a real "/", which would end the host early once the URL is written out and parsed
    // again.
    for (char c : out)
        if (is_forbidden_domain_code_point(c)) return common::fail(invalid_domain_character);
    return out;
}

// Hosts of non-special URLs are kept nearly as written: no decoding, no lower-casing, no IPv4
// reading. "%" is allowed, and an empty host gives an empty string, not a failure.
Result<std::string> parse_opaque_host(std::string_view input) {
    for (char c : input)
        if (is_forbidden_host_code_point(c)) return common::fail(invalid_domain_character);
    std::string out;
    append_encoded(out, input, EncodeSet::c0_control);
    return out;
}

// Chooses among the three kinds of host: brackets mean IPv6 under any scheme, then non-special
// URLs take the opaque path, and the rest become a domain or an IPv4 address. The result is the
// serialised text, so equal addresses compare equal as strings.
Result<std::string> parse_host(std::string_view input, bool not_special) {
    if (!input.empty() && input[0] == '[') {
        std::optional<Ipv6> address;
        if (input.size() >= 2 && input.back() == ']') address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return common::fail("invalid IPv6 address");
        return serialize_ipv6(*address);
    }
    if (not_special) return parse_opaque_host(input);
    auto ascii = TRY(domain_to_ascii(common::percent_decode(input)));
    if (ends_in_number(ascii)) {
        auto address = parse_ipv4(ascii);
        if (!address) return common::fail("invalid IPv4 address");
        return serialize_ipv4(*address);
    }
    return ascii;
}

}  // namespace

// ---- the state machine ------------------------------------------------------------------------------------------

namespace detail {

// States keep the URL Standard's names. A state that does not want the current byte steps p back
// by one, and the loop's ++p then offers the same byte to the next state.
enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// Working data of one parse; use a fresh one for each URL, since run() leaves its fields spent.
// base is borrowed and must outlive the call; null means that relative input fails.
struct Parser {
    // Must already be well-formed UTF-8 with tabs and line breaks removed; parse() sees to both.
    std::string input;
    const Url* base = nullptr;
    Url url;
    // Text of the component being read. A state that finishes a component empties it, with one
    // exception: file_host hands a drive letter on to the path state in it.
    std::string buffer;
    bool at_sign_seen = false;
    // Set between "[" and "]" so that the colons of an IPv6 address are not taken for the start of
    // a port.
    bool inside_brackets = false;
    bool password_token_seen = false;

    bool special() const { return is_special_scheme(url.scheme_); }

    void shorten_path() {
        if (url.scheme_ == "file" && url.path_.size() == 1 && is_normalized_windows_drive_letter(url.path_[0])) return;
        if (!url.path_.empty()) url.path_.pop_back();
    }

    // Requires a non-null base. The path and query are left to the caller, because how much of
    // them is inherited depends on the next byte.
    void copy_authority_from_base() {
        url.username_ = base->username_;
        url.password_ = base->password_;
        url.host_ = base->host_;
        url.port_ = base->port_;
    }

    Result<Url> run();
};

Result<Url> Parser::run() {
    static constexpr const char* empty_host = "empty host";
    static constexpr const char* invalid_port = "invalid port number";
    State state = State::scheme_start;
    // Signed, because p drops to -1 when reading restarts or steps back from the first byte.
    const auto n = static_cast<std::ptrdiff_t>(input.size());
    // "remaining" in the URL Standard: what follows the byte at p.
    auto remaining = [&](std::ptrdiff_t p) {
        // Clamped to n, because at eof p + 1 is past the end and substr would throw.
        return std::string_view(input).substr(std::min<std::ptrdiff_t>(p + 1, n));
    };

    // Runs through p == n, so every state also gets a step at the end of input, where pending text
    // in buffer is stored. A state that steps back at eof gets that step passed on to the next
    // state.
    for (std::ptrdiff_t p = 0; p <= n; ++p) {
        const int c = p < n ? static_cast<unsigned char>(input[p]) : eof;
        // A backslash is a slash in special URLs only; the relative state sets the scheme before asking.
        auto slash = [&] { return c == '/' || (c == '\\' && special()); };
        switch (state) {
            case State::scheme_start:
                if (is_alpha(c)) {
                    buffer.push_back(ascii_lower(static_cast<char>(c)));
                    state = State::scheme;
                } else {
                    state = State::no_scheme;
                    --p;
                }
                break;

            case State::scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer.push_back(ascii_lower(static_cast<char>(c)));
                } else if (c == ':') {
                    // Stored in lower case, so later comparisons with "http" or "file" can be
                    // exact.
                    url.scheme_ = std::move(buffer);
                    buffer.clear();
                    if (url.scheme_ == "file") {
                        state = State::file;
                    } else if (special() && base && base->scheme_ == url.scheme_) {
                        state = State::special_relative_or_authority;
                    } else if (special()) {
                        state = State::special_authority_slashes;
                    } else if (remaining(p).starts_with('/')) {
                        state = State::path_or_authority;
                        ++p;
                    } else {
                        url.opaque_path_ = true;
                        // An opaque path is kept as exactly one string in path_[0]; the
                        // opaque_path state and pathname() both index it without checking.
                        url.path_.assign(1, std::string());
                        state = State::opaque_path;
                    }
                } else {
                    // What looked like a scheme had no colon, so "abc/d" is relative. Setting p to
                    // -1 makes the loop start again at byte 0, this time in no_scheme.
                    buffer.clear();
                    state = State::no_scheme;
                    p = -1;
                }
                break;

            case State::no_scheme:
                if (!base) return common::fail("relative URL without a base");
                // An opaque path has no segments to resolve against, so a base such as "mailto:x"
                // accepts nothing but a fragment.
                if (base->opaque_path_ && c != '#') return common::fail("relative URL with a cannot-be-a-base base");
                if (base->opaque_path_) {
                    url.scheme_ = base->scheme_;
                    url.opaque_path_ = true;
                    url.path_ = base->path_;
                    url.query_ = base->query_;
                    url.fragment_ = "";
                    state = State::fragment;
                } else {
                    // From here on base is known to be non-null, which the relative states rely on
                    // when they dereference it.
                    state = base->scheme_ == "file" ? State::file : State::relative;
                    --p;
                }
                break;

            case State::special_relative_or_authority:
                if (c == '/' && remaining(p).starts_with('/')) {
                    state = State::special_authority_ignore_slashes;
                    ++p;
                } else {
                    state = State::relative;
                    --p;
                }
                break;

            case State::path_or_authority:
                if (c == '/') {
                    state = State::authority;
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::relative:
                url.scheme_ = base->scheme_;
                if (slash()) {
                    state = State::relative_slash;
                } else {
                    copy_authority_from_base();
                    url.path_ = base->path_;
                    url.query_ = base->query_;
                    if (c == '?') {
                        url.query_ = "";
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment_ = "";
                        state = State::fragment;
                    } else if (c != eof) {
                        url.query_.reset();
                        shorten_path();
                        state = State::path;
                        --p;
                    }
                }
                break;

            case State::relative_slash:
                if (special() && (c == '/' || c == '\\')) {
                    state = State::special_authority_ignore_slashes;
                } else if (c == '/') {
                    state = State::authority;
                } else {
                    copy_authority_from_base();
                    state = State::path;
                    --p;
                }
                break;

            case State::special_authority_slashes:
                state = State::special_authority_ignore_slashes;
                if (c == '/' && remaining(p).starts_with('/'))
                    ++p;
                else
                    --p;
                break;

            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state = State::authority;
                    --p;
                }
                break;

            case State::authority:
                if (c == '@') {
                    // Credentials end at the last "@"; an earlier one belongs to them, encoded.
                    std::string& first = password_token_seen ? url.password_ : url.username_;
                    // A second "@" shows that the first was part of the credentials, so it is
                    // restored in encoded form: "u@x@h" gives the username "u%40x" and the host
                    // "h".
                    if (at_sign_seen) first += "%40";
                    at_sign_seen = true;
                    for (char b : buffer) {
                        // The first colon separates username and password and is dropped; later
                        // ones belong to the password and are encoded, so "a:b:c@h" has the
                        // password "b%3Ac".
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url.password_ : url.username_,
                                       static_cast<unsigned char>(b), EncodeSet::userinfo);
                    }
                    buffer.clear();
                } else if (c == eof || slash() || c == '?' || c == '#') {
                    // Credentials must be followed by a host, under any scheme.
                    if (at_sign_seen && buffer.empty()) return common::fail(empty_host);
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::host;
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::host:
                if (url.scheme_ == "file") {
                    --p;
                    state = State::file_host;
                } else if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return common::fail(empty_host);
                    url.host_ = TRY(parse_host(buffer, !special()));
                    buffer.clear();
                    state = State::port;
                } else if (c == eof || slash() || c == '?' || c == '#') {
                    --p;
                    if (special() && buffer.empty()) return common::fail(empty_host);
                    url.host_ = TRY(parse_host(buffer, !special()));
                    buffer.clear();
                    state = State::path_start;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::port:
                if (is_digit(c)) {
                    // Any number of leading zeros is allowed, so they are dropped and only significant digits count.
                    if (buffer == "0") buffer.clear();
                    buffer.push_back(static_cast<char>(c));
                    // Six significant digits always exceed 65535; stopping here also keeps the
                    // value within range of strtol.
                    if (buffer.size() > 5) return common::fail(invalid_port);
                } else if (c == eof || slash() || c == '?' || c == '#') {
                    if (!buffer.empty()) {
                        long port = std::strtol(buffer.c_str(), nullptr, 10);
                        if (port > 65535) return common::fail(invalid_port);
                        if (port == default_port(url.scheme_))
                            url.port_.reset();
                        else
                            url.port_ = static_cast<std::uint16_t>(port);
                        buffer.clear();
                    }
                    state = State::path_start;
                    --p;
                } else {
                    return common::fail(invalid_port);
                }
                break;

            case State::file:
                url.scheme_ = "file";
                url.host_ = "";
                if (c == '/' || c == '\\') {
                    state = State::file_slash;
                } else if (base && base->scheme_ == "file") {
                    url.host_ = base->host_;
                    url.path_ = base->path_;
                    url.query_ = base->query_;
                    if (c == '?') {
                        url.query_ = "";
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment_ = "";
                        state = State::fragment;
                    } else if (c != eof) {
                        url.query_.reset();
                        // A path that names its own drive replaces the base's path; anything else
                        // loses just the last segment, as in the relative state.
                        if (!starts_with_windows_drive_letter(std::string_view(input).substr(p)))
                            shorten_path();
                        else
                            url.path_.clear();
                        state = State::path;
                        --p;
                    }
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::file_slash:
                if (c == '/' || c == '\\') {
                    state = State::file_host;
                } else {
                    if (base && base->scheme_ == "file") {
                        url.host_ = base->host_;
                        if (!starts_with_windows_drive_letter(std::string_view(input).substr(p)) &&
                            !base->path_.empty() && is_normalized_windows_drive_letter(base->path_[0]))
                            url.path_.push_back(base->path_[0]);
                    }
                    state = State::path;
                    --p;
                }
                break;

            case State::file_host:
                if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_windows_drive_letter(buffer)) {
                        // "file://C:/x": the drive letter is the first path segment; buffer carries it to the path
                        // state.
                        state = State::path;
                    } else if (buffer.empty()) {
                        url.host_ = "";
                        state = State::path_start;
                    } else {
                        auto host = TRY(parse_host(buffer, false));
                        if (host == "localhost") host.clear();
                        url.host_ = std::move(host);
                        buffer.clear();
                        state = State::path_start;
                    }
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::path_start:
                if (special()) {
                    state = State::path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query_ = "";
                    state = State::query;
                } else if (c == '#') {
                    url.fragment_ = "";
                    state = State::fragment;
                } else if (c != eof) {
                    state = State::path;
                    if (c != '/') --p;
                }
                break;

            case State::path:
                if (c == eof || slash() || c == '?' || c == '#') {
                    // Runs once for each finished segment. Dots are resolved as they arrive, so
                    // path_ never holds a "." or ".." segment.
                    if (is_double_dot(buffer)) {
                        shorten_path();
                        // A final dot segment leaves a trailing slash: "/a/b/.." pops "b" and adds
                        // an empty segment, giving "/a/". If a slash follows, the next segment
                        // supplies that itself.
                        if (!slash()) url.path_.emplace_back();
                    } else if (is_single_dot(buffer)) {
                        if (!slash()) url.path_.emplace_back();
                    } else {
                        if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer))
                            buffer[1] = ':';
                        url.path_.push_back(std::move(buffer));
                    }
                    // The buffer may have been moved from or may still hold a dot segment, so it
                    // is emptied in every case before the next segment starts.
                    buffer.clear();
                    if (c == '?') {
                        url.query_ = "";
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment_ = "";
                        state = State::fragment;
                    }
                } else {
                    append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::path);
                }
                break;

            case State::opaque_path:
                if (c == '?') {
                    url.query_ = "";
                    state = State::query;
                } else if (c == '#') {
                    url.fragment_ = "";
                    state = State::fragment;
                } else if (c != eof) {
                    append_encoded(url.path_[0], static_cast<unsigned char>(c), EncodeSet::c0_control);
                }
                break;

            case State::query:
                if (c == '#' || c == eof) {
                    // Encoded only once the query is complete, using the set that fits the scheme.
                    // query_ was set to an empty string by the state that led here, so it can be
                    // dereferenced.
                    append_encoded(*url.query_, buffer, special() ? EncodeSet::special_query : EncodeSet::query);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment_ = "";
                        state = State::fragment;
                    }
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::fragment:
                // Nothing ends a fragment but the end of input, so a further "#" is kept as text.
                if (c != eof) append_encoded(*url.fragment_, static_cast<unsigned char>(c), EncodeSet::fragment);
                break;
        }
    }
    // url is a member and not a local variable, so without the explicit move it would be copied.
    return std::move(url);
}

}  // namespace detail

// ---- the API ----------------------------------------------------------------------------------------------------

Result<Url> parse(std::string_view input, const Url* base) {
    // Trims controls and spaces from the two ends only; a space inside the text stays and is
    // handled by the state that meets it.
    auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
    detail::Parser parser;
    parser.base = base;
    for (char c : to_well_formed_utf8(input))
        if (c != '\t' && c != '\n' && c != '\r') parser.input.push_back(c);
    try {
        return parser.run();
    } catch (...) {
        // Only allocation can throw in here; the module's edge promises a value, so an exhausted heap reads as
        // a URL that does not parse.
        return common::fail("out of memory");
    }
}

bool Url::special() const { return is_special_scheme(scheme_); }

std::string Url::protocol() const { return scheme_ + ":"; }
std::string Url::username() const { return username_; }
std::string Url::password() const { return password_; }
std::string Url::hostname() const { return host_.value_or(""); }
std::string Url::port() const { return port_ ? std::to_string(*port_) : ""; }
// An empty query reads the same as none here, although href() still writes its "?". hash() treats
// an empty fragment the same way.
std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : ""; }
std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : ""; }

// Includes the port only when one is stored, that is, when it differs from the scheme's default.
std::string Url::host() const {
    if (!host_) return "";
    return port_ ? *host_ + ":" + std::to_string(*port_) : *host_;
}

// An opaque path is returned as it stands; otherwise each segment gets a slash before it, so no
// segments give "" and one empty segment gives "/".
std::string Url::pathname() const {
    if (opaque_path_) return path_[0];
    std::string out;
    for (const auto& segment : path_) {
        out.push_back('/');
        out += segment;
    }
    return out;
}

std::string Url::href() const {
    std::string out = scheme_ + ":";
    if (host_) {
        out += "//";
        // A password without a username still needs the "@", giving ":p@h", whereas an empty
        // password is written without its colon.
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) out += ":" + password_;
            out.push_back('@');
        }
        out += host();
    } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
        // Without it "web+x:/.//y" would re-parse with "y" as its host.
        out += "/.";
    }
    out += pathname();
    if (query_) out += "?" + *query_;
    if (fragment_) out += "#" + *fragment_;
    return out;
}

std::string Url::origin() const {
    if (scheme_ == "blob") {
        auto inner = parse(pathname());
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
        return "null";
    }
    if (default_port(scheme_) < 0) return "null";  // file and every non-special scheme: an opaque origin
    return scheme_ + "://" + host();
}

}  // namespace url
