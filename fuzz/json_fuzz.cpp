// json_fuzz.cpp — the strict JSON reader and the compact writer.
//
// Property: whatever the reader accepts, the writer's text reads back as the same value, types included (an
// integer stays an integer, a double a double), and writing that again gives the same text. The typed decoders
// and the record view answer a failure for a mismatch and never throw.
#include "common/json.h"
#include "support.h"

#include <cstdint>
#include <string>
#include <vector>

namespace json = common::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = json::parse(fuzz::text(data, size));
    if (!value) return 0;

    auto text = json::dump(*value);
    auto again = json::parse(text);
    check(again.ok());
    check(fuzz::same(*value, *again));
    check(json::dump(*again) == text);

    (void)json::decode<bool>(*value);
    (void)json::decode<std::string_view>(*value);
    (void)json::decode<std::uint32_t>(*value);
    (void)json::decode<std::int64_t>(*value);
    (void)json::decode<double>(*value);
    (void)json::decode<std::vector<std::uint64_t>>(*value);
    if (auto record = json::Object::of_record(*value, "struct Fuzz", {"a", "b"})) {
        (void)record->required<std::string>("a");
        (void)record->optional<std::uint64_t>("b", 0);
        (void)record->maybe<std::vector<std::string>>("c");
    }
    return 0;
}
