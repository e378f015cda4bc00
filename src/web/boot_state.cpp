// boot_state.cpp — reading and writing "tolvo-state.json" (layout in boot_state.h).
//
// Reading is all or nothing: every key must have its type (only "pendingBoot" may be null; null for a number or
// the list is a wrong type), and any fault resets the whole state, so a damaged file can never leave a mix of old
// and default values. The writer formats by hand rather than through nlohmann: the layout is fixed, and
// "lastCheckAt" must be written in its shortest round-trip digits in plain decimal with a fraction (".0" for a whole
// number), so that it reads back as the same double and never as an integer. The file is written by common's atomic
// replace, which flushes the temporary file to disk before the rename and the folder after it, so even a power cut
// leaves a whole file: a lost state would drop minWebBuild, the guard that keeps builds older than the user's data
// from starting.

#include "web/boot_state.h"

#include "common/files.h"
#include "common/json.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <string>
#include <system_error>
#include <utility>

namespace ota {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;

// A key's value decoded as T; its default when the key is absent (or, in the array form, beyond the array's end).
// Null is a value like any other here, and a wrong type for every T but json::Value.
template <class T>
bool field(const json::Object& object, std::string_view key, T& out) {
    auto value = object.required<json::Value>(key);  // fails only when absent
    if (!value) return true;
    auto decoded = json::decode<T>(*value);
    if (!decoded) return false;
    out = std::move(decoded).value();
    return true;
}

std::optional<PendingBoot> read_pending(const json::Value& value) {
    auto object = json::Object::of_record(value, "struct PendingBoot", {"buildNumber", "attempts"});
    if (!object) return std::nullopt;
    auto number = object->required<std::uint64_t>("buildNumber");
    auto attempts = object->required<std::uint32_t>("attempts");
    if (!number || !attempts) return std::nullopt;
    return PendingBoot{*number, *attempts};
}

std::optional<BootState> read_record(const json::Value& value) {
    auto object = json::Object::of_record(
        value, "struct BootState", {"minWebBuild", "lastGoodBuild", "pendingBoot", "failedBuilds", "lastCheckAt"});
    if (!object) return std::nullopt;
    BootState state;
    json::Value pending;  // null when absent
    if (!field(*object, "minWebBuild", state.min_web_build) ||
        !field(*object, "lastGoodBuild", state.last_good_build) || !field(*object, "pendingBoot", pending) ||
        !field(*object, "failedBuilds", state.failed_builds) || !field(*object, "lastCheckAt", state.last_check_at)) {
        return std::nullopt;
    }
    if (!pending.is_null()) {
        state.pending_boot = read_pending(pending);
        if (!state.pending_boot) return std::nullopt;
    }
    return state;
}

// lastCheckAt always carries a fraction and reads back exactly (common::json::float_text). A value no JSON number
// can hold (NaN, infinity; neither comes from the reader or the clock) is written 0.0, "never checked", rather
// than as null, which would make the whole file unreadable.
std::string float_text(double value) { return std::isfinite(value) ? common::json::float_text(value) : "0.0"; }

std::string format_state(const BootState& state) {
    std::string out = "{\n";
    out += "  \"minWebBuild\": " + std::to_string(state.min_web_build) + ",\n";
    out += "  \"lastGoodBuild\": " + std::to_string(state.last_good_build) + ",\n";
    if (state.pending_boot) {
        out += "  \"pendingBoot\": {\n";
        out += "    \"buildNumber\": " + std::to_string(state.pending_boot->build_number) + ",\n";
        out += "    \"attempts\": " + std::to_string(state.pending_boot->attempts) + "\n";
        out += "  },\n";
    } else {
        out += "  \"pendingBoot\": null,\n";
    }
    if (state.failed_builds.empty()) {
        out += "  \"failedBuilds\": [],\n";
    } else {
        out += "  \"failedBuilds\": [\n";
        for (std::size_t i = 0; i < state.failed_builds.size(); ++i) {
            out += "    " + std::to_string(state.failed_builds[i]);
            out += i + 1 < state.failed_builds.size() ? ",\n" : "\n";
        }
        out += "  ],\n";
    }
    out += "  \"lastCheckAt\": " + float_text(state.last_check_at) + "\n";
    out += "}";
    return out;
}

}  // namespace

BootState read_state(const fs::path& file) {
    auto text = common::read_file(file);
    if (!text) return {};
    auto value = json::parse(*text);
    if (!value) return {};
    return read_record(*value).value_or(BootState{});
}

Result<void> write_state(const fs::path& file, const BootState& state) {
    std::error_code ec;
    if (fs::path parent = file.parent_path(); !parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) return common::fail("creating the folder " + parent.string() + ": " + ec.message());
    }
    auto replaced = common::replace_file(file, format_state(state), 0666);
    if (replaced) return {};
    const auto& [step, code] = replaced.error();
    const auto temporary = common::temporary_of(file).string();
    switch (step) {
        case common::ReplaceFailure::writing: return common::fail("writing " + temporary + ": " + code.message());
        case common::ReplaceFailure::renaming:
            return common::fail("renaming " + temporary + " to " + file.string() + ": " + code.message());
        case common::ReplaceFailure::syncing: break;
    }
    return common::fail("syncing the folder of " + file.string() + ": " + code.message());
}

double now_ms() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch < decltype(since_epoch)::zero()) return 0;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds);
    return static_cast<double>(seconds.count()) * 1000.0 + static_cast<double>(millis.count());
}

}  // namespace ota
