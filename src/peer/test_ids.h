// test_ids.h — endpoint ids for the peer tests: the public keys of RFC 8032's first two vectors, and the four
// spellings an id is read in. Test files only.
#pragma once

#include "common/text.h"
#include "peer/ids.h"

#include <cctype>
#include <string>

namespace zelk::testing_ids {

inline const Id first = *read_id("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
inline const Id second = *read_id("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");

struct Spellings {
    std::string hex, upper, base32, base32_lower;
};

inline Spellings spellings(const Id& id) {
    Spellings s;
    s.hex = id_text(id);
    for (char c : s.hex) s.upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    s.base32 = base32_encode(std::string(id.begin(), id.end()));
    s.base32_lower = common::ascii_lower(s.base32);
    return s;
}

}  // namespace zelk::testing_ids
