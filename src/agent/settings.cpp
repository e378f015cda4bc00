/*
 * Loads, saves and queries the list of programs that may connect without being asked about again,
 * together with the payload recording switch. `load` parses the JSON file strictly and turns any
 * failure into defaults, while `save` writes the same shape back through `format`.
 * `AllowedProgram::of` builds an entry from an identified client, and `is_allowed` later matches
 * clients against entries by path and signer id.
 */
#include "agent/settings.h"

#include "common/files.h"

namespace agent::settings {
namespace {

namespace fs = std::filesystem;
using common::json::Value;

const char* const file_name = "agent-access.json";

// All five members are required. One entry that lacks a member or has a wrong type fails the whole
// file, so `load` then returns an empty list, not a shortened one.
Result<AllowedProgram> read_program(const Value& value) {
    auto object = TRY(common::json::Object::of(value, "struct AllowedProgram"));
    AllowedProgram program;
    program.name = TRY(object.required<std::string>("name"));
    program.path = TRY(object.required<std::string>("path"));
    program.signer_name = TRY(object.required<std::string>("signerName"));
    program.signer_id = TRY(object.required<std::string>("signerId"));
    program.added_at = TRY(object.required<std::uint64_t>("addedAt"));
    return program;
}

Result<AgentSettings> read_settings(const std::string& text) {
    auto value = TRY(common::json::parse(text));
    auto object = TRY(common::json::Object::of(value, "struct AgentSettings"));
    AgentSettings settings;
    // Both top-level members may be absent: "{}" gives an empty list with recording off.
    auto allowed = TRY(object.optional<Value>("allowed", Value::array()));
    if (!allowed.is_array()) return common::fail(common::json::detail::invalid_type(allowed, "a sequence"));
    for (const auto& entry : allowed) settings.allowed.push_back(TRY(read_program(entry)));
    settings.record_payloads = TRY(object.optional<bool>("recordPayloads", false));
    return settings;
}

std::string format(const AgentSettings& settings) {
    Value root = Value::object();
    root["allowed"] = allowed_json(settings.allowed);
    root["recordPayloads"] = settings.record_payloads;
    // The replace handler substitutes invalid UTF-8, which a file path may contain; the default
    // handler would throw.
    return root.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

std::optional<AllowedProgram> AllowedProgram::of(const peer::ClientIdentity& client, std::uint64_t now) {
    // Must agree with the test in `is_allowed`, or entries would be stored that can never match.
    if (!client.signer || client.interpreter) return std::nullopt;
    return AllowedProgram{client.name, client.path.string(), client.signer->name, client.signer->id, now};
}

Value allowed_json(const std::vector<AllowedProgram>& allowed) {
    Value out = Value::array();
    for (const auto& p : allowed) {
        Value entry = Value::object();
        entry["name"] = p.name;
        entry["path"] = p.path;
        entry["signerName"] = p.signer_name;
        entry["signerId"] = p.signer_id;
        entry["addedAt"] = p.added_at;
        out.push_back(std::move(entry));
    }
    return out;
}

bool same_path(const fs::path& a, const fs::path& b) {
    auto strip = [](const fs::path& p) {
        std::vector<std::string> parts;
        for (const auto& part : p) {
            // A trailing separator yields an empty last component, dropped here: "/usr//bin/" and
            // "/usr/bin" both become "/", "usr", "bin". Nothing is resolved, so ".." and symbolic
            // links count as written.
            if (!part.empty()) parts.push_back(part.string());
        }
        return parts;
    };
    return strip(a) == strip(b);
}

AgentSettings AgentSettings::load(const fs::path& folder) {
    auto text = common::read_file(folder / file_name);
    if (!text) return {};
    auto settings = read_settings(*text);
    return settings ? std::move(settings).value() : AgentSettings{};
}

Result<void> AgentSettings::save(const fs::path& folder) const {
    std::error_code made;
    fs::create_directories(folder, made);
    // A folder that already exists is not an error.
    if (made) return common::fail(made.message());
    auto replaced = common::replace_file(folder / file_name, format(*this), 0600);
    if (!replaced) return common::fail(common::err(replaced.error()));
    return {};
}

// Signer and interpreter are tested before the list, so an entry added to the file by hand cannot
// admit an interpreter. Display name and signer name are not compared; they may change without
// losing the match.
bool AgentSettings::is_allowed(const peer::ClientIdentity& client) const {
    if (allowed.empty() || !client.signer || client.interpreter) return false;
    for (const auto& entry : allowed) {
        if (same_path(entry.path, client.path) && entry.signer_id == client.signer->id) return true;
    }
    return false;
}

}  // namespace agent::settings
