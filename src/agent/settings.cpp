#include "agent/settings.h"

#include "common/write_all.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace agent::settings {
namespace {

namespace fs = std::filesystem;
using common::json::Value;

const char* const file_name = "agent-access.json";

std::string system_error() { return std::strerror(errno); }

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
    auto allowed = TRY(object.optional<Value>("allowed", Value::array()));
    if (!allowed.is_array()) return common::fail(common::json::detail::invalid_type(allowed, "a sequence"));
    for (const auto& entry : allowed) settings.allowed.push_back(TRY(read_program(entry)));
    settings.record_payloads = TRY(object.optional<bool>("recordPayloads", false));
    return settings;
}

std::string format(const AgentSettings& settings) {
    Value allowed = Value::array();
    for (const auto& p : settings.allowed) {
        Value entry = Value::object();
        entry["name"] = p.name;
        entry["path"] = p.path;
        entry["signerName"] = p.signer_name;
        entry["signerId"] = p.signer_id;
        entry["addedAt"] = p.added_at;
        allowed.push_back(std::move(entry));
    }
    Value root = Value::object();
    root["allowed"] = std::move(allowed);
    root["recordPayloads"] = settings.record_payloads;
    return root.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Temporary file, fsync, rename, fsync of the folder. A leftover temporary file is removed, never opened: it
// could be a link, or carry other permissions.
Result<void> replace_file(const fs::path& folder, const std::string& text) {
    auto target = folder / file_name;
    auto temporary = folder / (std::string(file_name) + ".tmp");
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return common::fail(system_error());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return common::fail(system_error());
    bool written = ::fchmod(fd, 0600) == 0 && common::write_all(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    std::string failure = written ? std::string() : system_error();
    if (::close(fd) != 0 && written) {
        written = false;
        failure = system_error();
    }
    if (!written) {
        ::unlink(temporary.c_str());
        return common::fail(failure);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) return common::fail(system_error());
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace

std::optional<AllowedProgram> AllowedProgram::of(const peer::ClientIdentity& client, std::uint64_t now) {
    if (!client.signer || client.interpreter) return std::nullopt;
    return AllowedProgram{client.name, client.path.string(), client.signer->name, client.signer->id, now};
}

bool same_path(const fs::path& a, const fs::path& b) {
    auto strip = [](const fs::path& p) {
        std::vector<std::string> parts;
        for (const auto& part : p) {
            if (!part.empty()) parts.push_back(part.string());
        }
        return parts;
    };
    return strip(a) == strip(b);
}

AgentSettings AgentSettings::load(const fs::path& folder) {
    std::ifstream in(folder / file_name, std::ios::binary);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {};
    auto settings = read_settings(text);
    return settings ? std::move(settings).value() : AgentSettings{};
}

Result<void> AgentSettings::save(const fs::path& folder) const {
    std::error_code made;
    fs::create_directories(folder, made);
    if (made) return common::fail(made.message());
    return replace_file(folder, format(*this));
}

bool AgentSettings::is_allowed(const peer::ClientIdentity& client) const {
    if (allowed.empty() || !client.signer || client.interpreter) return false;
    for (const auto& entry : allowed) {
        if (same_path(entry.path, client.path) && entry.signer_id == client.signer->id) return true;
    }
    return false;
}

}  // namespace agent::settings
