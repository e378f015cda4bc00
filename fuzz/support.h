// support.h — what the fuzz targets share: a failed property as a crash, type-exact JSON comparison, a folder
// for the run, the tree snapshot of the unit tests (tests/support), and the line format of the request-driven
// targets.
//
// A target states its property with `check`; a broken property aborts, which libFuzzer reports like any crash and
// keeps the input. An exception that escapes a parser aborts the same way (it reaches std::terminate), so "never
// throws" needs no code of its own. Fuzz targets run one input at a time on libFuzzer's one thread.
#pragma once

#include "common/json.h"
#include "tree_snapshot.h"

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace fuzz {

[[noreturn]] inline void broken(const char* what) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}
#define check(condition) ((condition) ? void() : ::fuzz::broken(#condition))

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Equal values of equal types all the way down: nlohmann's == calls the integer 1 and the double 1.0 equal, and
// unsigned 1 equal to signed 1, which would hide a writer that turns one into the other.
inline bool same(const common::json::Value& a, const common::json::Value& b) {
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
            if (i.key() != j.key() || !same(i.value(), j.value())) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same(a[i], b[i])) return false;
        }
        return true;
    }
    return a == b;
}

// One folder for the whole run, made on first use below the system's temporary folder and removed at exit.
inline const std::filesystem::path& run_folder() {
    struct Folder {
        std::filesystem::path path;
        Folder() {
            std::string pattern = (std::filesystem::temp_directory_path() / "tolvo-fuzz-XXXXXX").string();
            if (!mkdtemp(pattern.data())) broken("mkdtemp");
            path = std::filesystem::canonical(pattern);
        }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Folder folder;
    return folder.path;
}

// The fixture files and the snapshot of what lies around a destination folder.
using testing_support::contents;
using testing_support::put;
using testing_support::snapshot;

// The requests of one input for the targets that drive a `call(header, body)`: lines in pairs, the JSON header
// text of a request and then its body (possibly empty; a missing last line reads as empty). Headers that do not
// parse are skipped, as the IPC layer refuses them before any call. At most `limit` requests.
inline std::vector<std::pair<common::json::Value, std::string>> requests(std::string_view input, std::size_t limit) {
    std::vector<std::string_view> lines;
    while (!input.empty() && lines.size() < 2 * limit) {
        auto end = input.find('\n');
        lines.push_back(input.substr(0, end));
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    }
    std::vector<std::pair<common::json::Value, std::string>> out;
    for (std::size_t i = 0; i < lines.size(); i += 2) {
        auto header = common::json::parse(lines[i]);
        if (!header) continue;
        out.emplace_back(std::move(header).value(), i + 1 < lines.size() ? std::string(lines[i + 1]) : std::string());
    }
    return out;
}

}  // namespace fuzz
