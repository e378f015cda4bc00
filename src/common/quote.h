// quote.h — the quoted and escaped forms of a text, one function for each kind of text that shows it.
//
// `debug_quote` is the form of log lines: bytes in double quotes with everything that is not visible ASCII
// escaped: \" \\ \t \r \n \0, and every other control byte or byte above 0x7E as \xNN. So an Origin header, a URL
// or an error text that holds odd bytes shows what it really holds, and a log line never carries raw control
// characters (a line break least of all) from outside input.
//
// `literal_quote` is the form of failure texts that show a value the page sent (`invalid path "a\u{1b}"`): double
// quotes around the text, \" \\ \t \r \n \0 escaped, every other control character as \u{X} (hex, no leading
// zeros), all other text kept as it came, so a name in any script reads as itself. `literal_escape` is its inside.
//
// `html_escape` makes text safe between HTML tags and inside a double-quoted attribute: & < > " as entities.
// Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace common {

std::string debug_quote(std::string_view bytes);

std::string literal_quote(std::string_view text);
// `c1` also escapes the control characters U+0080 to U+009F, as `literal_quote` does; the JSON decoder's texts
// have always kept them as they came.
std::string literal_escape(std::string_view text, bool c1 = true);

std::string html_escape(std::string_view text);

}  // namespace common
