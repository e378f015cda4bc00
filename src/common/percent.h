// percent.h — percent-decoding of URL text into the exact bytes it stands for.
//
// "%" followed by two hex digits becomes that byte; every other byte, including a "%" that is not followed by
// two hex digits, stays as it is (the URL Standard's percent-decode). The result may hold any byte, NUL included.
#pragma once

#include <string>
#include <string_view>

namespace common {

std::string percent_decode(std::string_view text);

}  // namespace common
