// ids.h — endpoint ids and the secret key they come from.
//
// An endpoint id is the 32-byte Ed25519 public key (RFC 8032) of a node. It is shown as 64 lower-case hexadecimal
// digits; on input it is also read in upper case and as the 52-character unpadded RFC 4648 base32 form. Bytes are
// an id only when libsodium's crypto_core_ed25519_is_valid_point accepts them, which also refuses the small-order
// points, so a key that no signature could ever be checked against is never taken for a peer. The short id, for
// log lines only, is the first five bytes in hexadecimal.
//
// The secret key is the 32-byte Ed25519 seed the page sends with each bind. It lives in a SecretKey only: compared
// in constant time, wiped when it goes, and never printed (the type has no text form).
//
// Pure functions and plain values; any thread.
#pragma once

#include "common/result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk {

using Id = std::array<std::uint8_t, 32>;

inline constexpr std::size_t key_bytes = 32;

// 64 lower-case hexadecimal digits.
std::string id_text(const Id& id);
// The first five bytes as ten lower-case hexadecimal digits.
std::string short_id(const Id& id);
bool valid_id(const Id& id);

// 64 hexadecimal digits or 52 base32 letters, either case, naming a valid key; nothing else (no white space).
std::optional<Id> read_id(std::string_view text);
// The same after trimming white space at both ends, failing with the text of a refused key.
Result<Id> parse_id(std::string_view text);

// RFC 4648 base32 without padding: upper-case letters on output, either case on input. `decode` refuses a
// character outside the alphabet, a length no encoding has, and trailing bits that are not zero.
std::string base32_encode(std::string_view bytes);
std::optional<std::string> base32_decode(std::string_view text);

// The text without the Unicode white space (the White_Space property) at its ends.
std::string_view trim_space(std::string_view text);

class SecretKey {
public:
    // Exactly 32 bytes; the caller has checked the length.
    explicit SecretKey(std::string_view bytes);
    SecretKey(const SecretKey& other);
    SecretKey& operator=(const SecretKey& other);
    ~SecretKey();

    // Constant time: how long it takes tells nothing of where two keys differ.
    bool operator==(const SecretKey& other) const;
    const std::array<std::uint8_t, key_bytes>& bytes() const { return bytes_; }
    // The Ed25519 public key of this seed.
    Id id() const;

private:
    std::array<std::uint8_t, key_bytes> bytes_;
};

}  // namespace zelk
