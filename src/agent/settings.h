// settings.h — the gateway's choices kept across runs: the always-allowed programs and payload recording.
//
// "agent-access.json" in the application data folder holds {"allowed": [...], "recordPayloads": bool}, written
// pretty-printed with two spaces and no final newline. Loading never fails: a missing, unreadable or malformed
// file gives the defaults and is left untouched. Saving goes through common's atomic replace with mode 0600: the
// temporary file is created new with that mode and synced before the rename, so a crash leaves the old list or the
// new one and never an empty file that would silently empty the list. Held by the Bridge, used under its lock.
#pragma once

#include "agent/peer.h"
#include "common/json.h"
#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace agent::settings {

struct AllowedProgram {
    std::string name;
    std::string path;
    std::string signer_name;
    std::string signer_id;
    std::uint64_t added_at = 0;

    // None for a client without a signer or an interpreter: those are allowed per connection only.
    static std::optional<AllowedProgram> of(const peer::ClientIdentity& client, std::uint64_t now);
};

struct AgentSettings {
    std::vector<AllowedProgram> allowed;
    bool record_payloads = false;

    static AgentSettings load(const std::filesystem::path& folder);
    Result<void> save(const std::filesystem::path& folder) const;
    // A signed program that is not an interpreter, at a listed path (compared as paths) with the listed signer id.
    bool is_allowed(const peer::ClientIdentity& client) const;
};

// The list as the file and the settings window write it: name, path, signerName, signerId, addedAt.
common::json::Value allowed_json(const std::vector<AllowedProgram>& allowed);

// Paths compared component by component, so doubled or trailing separators make no difference.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace agent::settings
