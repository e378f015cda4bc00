// text.h — small text helpers that several modules share: ASCII lower-casing and the UTF-8 checks for names read
// from disk.
//
// Lower-casing touches only 'A' to 'Z', whatever the process locale says, because every caller compares against
// ASCII names (file extensions, host names, language tags, log levels). UTF-8 is judged by Unicode's table 3-7:
// no overlong forms, no surrogates, nothing above U+10FFFF. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace common {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);

// Text with each invalid UTF-8 sequence replaced by U+FFFD (the longest start of a valid sequence counts as one).
std::string utf8_lossy(std::string_view bytes);
bool valid_utf8(std::string_view bytes);

}  // namespace common
