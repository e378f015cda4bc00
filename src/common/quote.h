// quote.h — a text shown in a log line exactly as it was received.
//
// `debug_quote` wraps bytes in double quotes and escapes everything that is not visible ASCII: \" \\ \t \r \n
// \0, and every other control byte or byte above 0x7E as \xNN. So an Origin header or a URL that holds odd bytes
// shows what it really holds, and a log line never carries raw control characters from outside input.
#pragma once

#include <string>
#include <string_view>

namespace common {

std::string debug_quote(std::string_view bytes);

}  // namespace common
