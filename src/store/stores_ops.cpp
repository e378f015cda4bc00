// stores_ops.cpp — reading the arguments of a store request and finding its per-store operation.
//
// The header comes from the page. A key counts only when it has exactly the expected JSON type: a store id, limit
// or cursor must be an integer written without fraction or exponent that fits 64 signed bits, so 1.5, "1" and
// 2^63 are all "missing". Runs on the blocking pool.

#include "store/stores_ops.h"

#include <algorithm>

namespace store {

const Value* member(const Value& header, std::string_view key) {
    if (!header.is_object()) return nullptr;
    for (const auto& [name, value] : header.get_ref<const Value::object_t&>()) {
        if (name == key) return &value;
    }
    return nullptr;
}

Result<std::string> str_arg(const Value& header, std::string_view key) {
    const Value* value = member(header, key);
    if (!value || !value->is_string()) return common::fail("store call: missing " + std::string(key));
    return value->get_ref<const std::string&>();
}

Result<std::vector<std::string_view>> ids_arg(const Value& header) {
    const Value* value = member(header, "ids");
    if (!value) return common::fail("store call: ids: " + common::json::detail::invalid_type(Value(), "a sequence"));
    auto ids = common::json::decode<std::vector<std::string_view>>(*value);
    if (!ids) return common::fail("store call: ids: " + ids.error());
    return ids;
}

std::optional<std::int64_t> int_arg(const Value& header, std::string_view key) {
    const Value* value = member(header, key);
    if (!value) return std::nullopt;
    auto number = common::json::decode<std::int64_t>(*value);
    if (!number) return std::nullopt;
    return *number;
}

std::string placeholders(std::size_t n) {
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        out += '?';
    }
    return out;
}

Result<Reply> store_op(Connection& connection, std::string_view op, const Value& header, std::string_view body) {
    for (auto table : {read_ops(), write_ops()}) {
        auto found = std::find_if(table.begin(), table.end(), [&](const OpEntry& e) { return e.name == op; });
        if (found != table.end()) return found->run(connection, header, body);
    }
    return common::fail("store call: unknown op " + std::string(op));
}

bool reclaims_after(std::string_view op) {
    return op == "write" || op == "commit" || op == "clearAll" || op == "deleteEntries";
}

}  // namespace store
