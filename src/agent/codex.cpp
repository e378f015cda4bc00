// codex.cpp — the line splice of codex.h.
//
// toml++ gives each node the place where it was defined: a table made by a header starts at that header; a table
// made by dotted keys starts where its key does; a table made only on the way to a deeper header shares that
// header's place with the child it was made for; a value spans from its first to its last character. From those
// places alone (never from scanning the text, which could be inside a multi-line string) the splice knows which
// lines define the entry: each header section of the entry, from its header through its last key-value line, and
// each key-value line of the entry that sits in a section outside it.
#include "agent/codex.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace agent::codex {
namespace {

const char* const entry_key = "tolvo-desktop";

struct Lines {
    std::size_t first, last;  // 1-based, inclusive
};

bool same_place(const toml::source_position& a, const toml::source_position& b) {
    return a.line == b.line && a.column == b.column;
}

// A standard table that a header of its own defines.
bool has_header(const toml::table& table, const toml::key* key) {
    if (table.is_inline()) return false;
    const auto& begin = table.source().begin;
    if (key && same_place(key->source().begin, begin)) return false;  // made by a dotted key
    for (auto&& [child_key, child] : table) {
        if (auto sub = child.as_table(); sub && !sub->is_inline() && same_place(sub->source().begin, begin)) {
            return false;  // made on the way to a deeper header
        }
    }
    return true;
}

bool array_of_tables(const toml::array& array) {
    return !array.empty() && std::all_of(array.begin(), array.end(), [](const toml::node& element) {
        return element.is_table() && !element.as_table()->is_inline();
    });
}

// The lines of everything below `node`. `section` is the index of the range of the nearest header-made table of
// the entry, whose range grows to its last key-value line.
void gather(const toml::node& node, const toml::key* key, std::optional<std::size_t> section, std::vector<Lines>& out) {
    if (auto table = node.as_table(); table && !table->is_inline()) {
        if (has_header(*table, key)) {
            std::size_t line = table->source().begin.line;
            out.push_back({line, line});
            section = out.size() - 1;
        }
        for (auto&& [child_key, child] : *table) gather(child, &child_key, section, out);
        return;
    }
    if (auto array = node.as_array(); array && array_of_tables(*array)) {
        for (const auto& element : *array) gather(element, nullptr, section, out);
        return;
    }
    Lines lines{key ? key->source().begin.line : node.source().begin.line, node.source().end.line};
    if (section && lines.first >= out[*section].first) {
        out[*section].last = std::max(out[*section].last, lines.last);
    } else {
        out.push_back(lines);
    }
}

// A TOML basic string: \" \\ and the short escapes, other control characters as \uXXXX, the rest as it is.
std::string basic_string(const std::string& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Equal for every reader: the same kinds and values, floats equal when both are NaN.
bool same(const toml::node& a, const toml::node& b) {
    if (a.type() != b.type()) return false;
    if (auto ta = a.as_table()) {
        const auto& tb = *b.as_table();
        if (ta->size() != tb.size()) return false;
        for (auto&& [k, v] : *ta) {
            const toml::node* other = tb.get(k.str());
            if (!other || !same(v, *other)) return false;
        }
        return true;
    }
    if (auto aa = a.as_array()) {
        const auto& ab = *b.as_array();
        if (aa->size() != ab.size()) return false;
        for (std::size_t i = 0; i < aa->size(); ++i) {
            if (!same((*aa)[i], ab[i])) return false;
        }
        return true;
    }
    if (auto fa = a.as_floating_point()) {
        double x = fa->get(), y = b.as_floating_point()->get();
        return x == y || (std::isnan(x) && std::isnan(y));
    }
    if (auto sa = a.as_string()) return sa->get() == b.as_string()->get();
    if (auto ia = a.as_integer()) return ia->get() == b.as_integer()->get();
    if (auto ba = a.as_boolean()) return ba->get() == b.as_boolean()->get();
    if (auto da = a.as_date()) return da->get() == b.as_date()->get();
    if (auto ta = a.as_time()) return ta->get() == b.as_time()->get();
    if (auto dta = a.as_date_time()) return dta->get() == b.as_date_time()->get();
    return false;
}

std::string describe(const toml::parse_error& error) {
    return std::string(error.description()) + " at line " + std::to_string(error.source().begin.line) + " column " +
           std::to_string(error.source().begin.column);
}

}  // namespace

std::optional<std::string> registered_command(std::string_view text) {
    try {
        toml::table root = toml::parse(text);
        if (auto command = root["mcp_servers"][entry_key]["command"].value<std::string>()) return *command;
    } catch (const toml::parse_error&) {
    }
    return std::nullopt;
}

Result<std::string> with_entry(std::string_view text, const std::string& bridge, const std::string& path) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& error) {
        return common::fail(path + ": " + describe(error));
    }
    const toml::node* servers = root.get("mcp_servers");
    if (servers && (!servers->is_table() || servers->as_table()->is_inline())) {
        return common::fail("\"mcp_servers\" in Codex's config.toml is not a table");
    }

    std::vector<Lines> taken;
    std::optional<std::size_t> anchor;  // where the new section replaces the old one's header
    auto found = servers ? servers->as_table()->find(entry_key) : root.end();
    if (servers && found != servers->as_table()->end()) {
        const toml::key& key = found->first;
        const toml::node& old = found->second;
        gather(old, &key, std::nullopt, taken);
        const toml::table* table = old.as_table();
        const toml::array* array = old.as_array();
        bool headed = table ? has_header(*table, &key) : array && array_of_tables(*array);
        if (headed && !taken.empty()) anchor = taken.front().first;
    }

    // The text as lines, each with its own line end.
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    std::size_t first_break = text.find('\n');
    const char* eol =
        first_break != std::string_view::npos && first_break > 0 && text[first_break - 1] == '\r' ? "\r\n" : "\n";
    std::string section = std::string("[mcp_servers.") + entry_key + "]" + eol + "command = " + basic_string(bridge) +
                          eol + "args = []" + eol;

    auto is_taken = [&](std::size_t number) {
        return std::any_of(taken.begin(), taken.end(),
                           [&](const Lines& l) { return number >= l.first && number <= l.last; });
    };
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (anchor && i + 1 == *anchor) out += section;
        if (!is_taken(i + 1)) out += lines[i];
    }
    if (!anchor) {
        if (!out.empty()) {
            if (out.back() != '\n') out += eol;
            bool blank_before = out.ends_with("\n\n") || out.ends_with("\n\r\n");
            if (!blank_before) out += eol;
        }
        out += section;
    }

    toml::table expected = root;
    if (!expected.get("mcp_servers")) expected.insert("mcp_servers", toml::table{});
    toml::table entry;
    entry.insert("command", bridge);
    entry.insert("args", toml::array{});
    expected.get("mcp_servers")->as_table()->insert_or_assign(entry_key, std::move(entry));
    try {
        toml::table written = toml::parse(out);
        if (!same(written, expected)) return common::fail(path + ": the edited file does not read back as expected");
    } catch (const toml::parse_error& error) {
        return common::fail(path + ": the edited file does not read back: " + describe(error));
    }
    return out;
}

}  // namespace agent::codex
