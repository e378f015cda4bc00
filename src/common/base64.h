// base64.h — standard base64 (RFC 4648 section 4: "+" and "/", "=" padding), strict on reading.
//
// Only the canonical text of some bytes decodes: padding exactly as the encoder writes it, zero unused bits in the
// last symbol, no white space or URL-safe symbols. Any other text is refused, so one byte string has exactly one
// accepted text. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common::base64 {

std::string encode(std::string_view bytes);
std::optional<std::string> decode(std::string_view text);

}  // namespace common::base64
