// ids.cpp — endpoint id texts, base32, and the secret key's handling. See ids.h.
#include "peer/ids.h"

#include <sodium.h>

#include <cstring>

namespace zelk {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";
constexpr char base32_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Accepts either case and answers -1 for anything else, so callers can combine two digits and
// refuse the pair on a negative sign.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int base32_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

std::string hex(const std::uint8_t* bytes, std::size_t n) {
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        // High half first: byte 0xd7 gives 'd' and then '7', the order read_id expects.
        out += hex_digits[bytes[i] >> 4];
        out += hex_digits[bytes[i] & 15];
    }
    return out;
}

// The length of the UTF-8 white-space character that `text` begins (or, with `back`, ends) with; 0 for none.
std::size_t space_at(std::string_view text, bool back) {
    static constexpr std::string_view spaces[] = {"\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085",
                                                  "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
                                                  "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
                                                  "\u2029", "\u202f", "\u205f", "\u3000"};
    // The first match is enough, because no entry is the beginning or the end of another one.
    for (auto space : spaces) {
        if (back ? text.ends_with(space) : text.starts_with(space)) return space.size();
    }
    return 0;
}

}  // namespace

std::string id_text(const Id& id) { return hex(id.data(), id.size()); }
std::string short_id(const Id& id) { return hex(id.data(), 5); }

bool valid_id(const Id& id) {
    // libsodium must be initialised before use. sodium_init answers 0 the first time and 1 when
    // already done, so only a negative result is a failure, and then no id is valid. The static
    // runs it once, even with several threads.
    static const bool ready = sodium_init() >= 0;
    return ready && crypto_core_ed25519_is_valid_point(id.data()) == 1;
}

// The length alone picks the form. 32 bytes are 256 bits, which take 64 hexadecimal digits or 52
// base32 letters (260 bits, the last four zero).
std::optional<Id> read_id(std::string_view text) {
    Id id;
    if (text.size() == 64) {
        for (std::size_t i = 0; i < 32; ++i) {
            int high = hex_value(text[2 * i]), low = hex_value(text[2 * i + 1]);
            if (high < 0 || low < 0) return std::nullopt;
            id[i] = static_cast<std::uint8_t>(high << 4 | low);
        }
    } else if (text.size() == 52) {
        auto bytes = base32_decode(text);
        // The size must be settled before the memcpy, which reads 32 bytes from the decoded
        // string.
        if (!bytes || bytes->size() != 32) return std::nullopt;
        std::memcpy(id.data(), bytes->data(), 32);
    } else {
        return std::nullopt;
    }
    if (!valid_id(id)) return std::nullopt;
    return id;
}

Result<Id> parse_id(std::string_view text) {
    text = trim_space(text);
    // Length is tested here first so that the two failures differ: a text of the right length with
    // a bad digit gets the second message, as does a well-formed text that is no valid point.
    if (text.size() != 64 && text.size() != 52) {
        return common::fail("invalid Zelk endpoint id: expected 64 hexadecimal digits or 52 base32 letters");
    }
    if (auto id = read_id(text)) return *id;
    return common::fail("invalid Zelk endpoint id: not an Ed25519 public key");
}

std::string base32_encode(std::string_view bytes) {
    std::string out;
    // Bits divided by five, rounded up: 32 bytes give (256 + 4) / 5 = 52 letters.
    out.reserve((bytes.size() * 8 + 4) / 5);
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char byte : bytes) {
        // At most four bits wait from the previous byte, so with eight new ones twelve is all the
        // mask has to keep.
        buffer = (buffer << 8 | byte) & 0xfff;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out += base32_alphabet[(buffer >> bits) & 31];
        }
    }
    // The left-over bits are filled with zeros on the right. For "f" (01100110) the loop wrote
    // 01100, 'M'; the remaining 110 becomes 11000, 'Y'.
    if (bits > 0) out += base32_alphabet[(buffer << (5 - bits)) & 31];
    return out;
}

std::optional<std::string> base32_decode(std::string_view text) {
    // Lengths modulo 8 that an unpadded encoding can end with: 0, 2, 4, 5 and 7 characters.
    switch (text.size() % 8) {
        case 1:
        case 3:
        case 6: return std::nullopt;
        default: break;
    }
    std::string out;
    out.reserve(text.size() * 5 / 8);
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        int value = base32_value(c);
        if (value < 0) return std::nullopt;
        buffer = (buffer << 5 | static_cast<unsigned>(value)) & 0xfff;
        bits += 5;
        // Fewer than eight bits wait before each letter, so one letter completes at most one byte
        // and no loop is needed.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xff);
        }
    }
    // Refusing non-zero left-over bits gives each byte string one spelling, apart from letter
    // case. "MY" and "MZ" both hold the byte 'f', but "MZ" leaves 01 behind and is refused.
    if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::string_view trim_space(std::string_view text) {
    while (auto n = space_at(text, false)) text.remove_prefix(n);
    while (auto n = space_at(text, true)) text.remove_suffix(n);
    return text;
}

SecretKey::SecretKey(std::string_view bytes) {
    bytes_.fill(0);
    // The copy is bounded by the array, and the fill above leaves zeros wherever the input is
    // shorter.
    std::memcpy(bytes_.data(), bytes.data(), std::min(bytes.size(), bytes_.size()));
}
SecretKey::SecretKey(const SecretKey& other) : bytes_(other.bytes_) {}
SecretKey& SecretKey::operator=(const SecretKey& other) {
    bytes_ = other.bytes_;
    return *this;
}
// A plain memset on an object about to die may be optimised away; sodium_memzero is not.
SecretKey::~SecretKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

bool SecretKey::operator==(const SecretKey& other) const {
    return sodium_memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0;
}

Id SecretKey::id() const {
    static const bool ready = sodium_init() >= 0;
    static_cast<void>(ready);
    Id id;
    // libsodium's 64-byte secret key begins with the seed itself, so this local copy has to be
    // wiped as well before returning.
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(id.data(), secret, bytes_.data());
    sodium_memzero(secret, sizeof secret);
    return id;
}

}  // namespace zelk
