// url_fuzz.cpp — the WHATWG URL parser.
//
// Input: one URL, or a base URL, a line feed and a URL to resolve against it. Property: the href of every parse
// result parses again, with or without the base, to a URL with the same href; every accessor answers without
// throwing.
#include "common/url.h"
#include "support.h"

#include <cstdint>
#include <optional>
#include <string>

namespace {

void check_round_trip(const url::Url& parsed, const url::Url* base) {
    auto href = parsed.href();
    auto again = url::parse(href);
    check(again && again->href() == href);
    if (base) {
        auto resolved = url::parse(href, base);
        check(resolved && resolved->href() == href);
    }
    (void)parsed.origin();
    (void)parsed.protocol();
    (void)parsed.username();
    (void)parsed.password();
    (void)parsed.host();
    (void)parsed.hostname();
    (void)parsed.port();
    (void)parsed.pathname();
    (void)parsed.search();
    (void)parsed.hash();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = fuzz::text(data, size);
    std::optional<url::Url> base;
    if (auto line_feed = input.find('\n'); line_feed != std::string_view::npos) {
        if (auto parsed = url::parse(input.substr(0, line_feed))) base = *parsed;
        input = input.substr(line_feed + 1);
        if (base) check_round_trip(*base, nullptr);
    }
    if (auto parsed = url::parse(input, base ? &*base : nullptr)) check_round_trip(*parsed, base ? &*base : nullptr);
    return 0;
}
