// manifest.h — the web bundle's manifest, its detached signature and the verification keys.
//
// A web build travels as a zip archive described by "tolvo-web-bundle.json" and signed by
// "tolvo-web-bundle.json.sig" beside it. The manifest is read in one format wherever it lies: at the manifest URL
// (archive record required), as the bundled build's "tolvo-web-bundle.json" (no archive needed, never signed) and as
// the verified copy ".tolvo-verified.json" of an installed build (archive required; the downloaded bytes as they
// were verified). The signature covers the manifest's exact bytes, never a re-encoding, so it is checked before the
// manifest is read.
//
// Every record goes through the strict reader of common/json: one JSON value and only white space after it, no key
// twice, keys case-sensitive, unknown keys ignored, the array-of-values form accepted. Pure functions; any thread.
// `UpdateConfig::from_keys` also logs (target tolvo_desktop_lib::ota).
#pragma once

#include "common/result.h"
#include "web/build.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ota {

inline constexpr std::string_view manifest_format = "dremmodb.tolvo.web";
inline constexpr std::string_view manifest_file_name = "tolvo-web-bundle.json";
inline constexpr std::string_view signature_file_name = "tolvo-web-bundle.json.sig";
inline constexpr std::string_view verified_manifest_name = ".tolvo-verified.json";

// One Ed25519 public key.
using PublicKey = std::array<unsigned char, 32>;

// The manifest's "archive" record.
struct ArchiveInfo {
    std::string path;        // a safe relative path, resolved against the manifest URL (`sibling_url`)
    std::string hash;        // "sha256-" and 64 lower-case hexadecimal digits
    std::uint64_t size = 0;  // the archive's exact length in bytes, at least 1

    bool operator==(const ArchiveInfo&) const = default;
};

struct Manifest {
    std::string format;                   // "dremmodb.tolvo.web"
    std::uint64_t format_version = 0;     // 1
    std::optional<std::string> channel;   // informational only; absent or null: none
    std::string version;                  // not empty
    std::uint64_t build_number = 0;       // 1 to 2^53
    std::uint64_t min_shell_version = 0;  // at least 1
    std::string entry;                    // a safe relative path inside the build
    std::optional<ArchiveInfo> archive;   // absent or null: none

    bool operator==(const Manifest&) const = default;
};

// Reads and checks a manifest. Fails with "manifest: " and the reader's error when the bytes are not a readable
// manifest, or with "manifest is invalid: " and every problem of the check, joined with ", ". `archive_required` is
// false for the bundled build's manifest and true for a remote manifest and a verified copy.
Result<Manifest> parse_manifest(std::string_view bytes, bool archive_required);

// The record of "tolvo-web-bundle.json.sig".
struct SignatureFile {
    std::string alg;        // "ed25519"
    std::string signature;  // standard base64 of the 64-byte signature, white space around it allowed
};

// Reads the signature file's text; fails with the reader's error. The caller has made sure the text is UTF-8.
Result<SignatureFile> read_signature_file(std::string_view text);

// True when the signature file is readable, its alg is exactly "ed25519", its signature (trimmed) is canonical base64
// of 64 bytes and some key, in order, verifies it over the exact manifest bytes with strict Ed25519 verification
// (canonical scalar; no small-order R or key; a key that is no curve point never verifies). No reason is given.
bool verify_signature(std::string_view manifest_bytes, std::string_view signature_file_text,
                      std::span<const PublicKey> keys);

// Not empty, no leading '/', no '\', no NUL (which the file system would take as the end of the path), and no
// '/'-separated segment that is empty, "." or "..".
bool is_safe_relative_path(std::string_view path);

// The manifest URL up to and including its last '/', then `name`; "manifest URL has no path" without a '/'.
Result<std::string> sibling_url(std::string_view manifest_url, std::string_view name);

// Each text trimmed of white space (as Rust's str::trim: Unicode White_Space) and decoded as canonical standard
// base64; only the texts that give exactly 32 bytes are kept, in order, the others skipped without a message.
std::vector<PublicKey> decode_keys(std::span<const std::string_view> key_texts);

// Where web updates come from and which keys sign them; absent when updates are off.
struct UpdateConfig {
    std::string manifest_url;
    std::vector<PublicKey> keys;

    // The configuration with the keys that `decode_keys` keeps; when none survives, logs the warning
    // "web updates: no valid public key, updates are off" and returns none.
    static std::optional<UpdateConfig> from_keys(std::string manifest_url, std::span<const std::string_view> key_texts);
};

// The `Build` a manifest describes, found in `folder`.
Build build_from_manifest(const Manifest& manifest, std::filesystem::path folder, BuildSource source);

}  // namespace ota
