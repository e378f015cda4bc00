// updater.h — the self-update facility: the release document, versions, minisign signatures, and the
// installation of a new build of the program over the running one.
//
// A channel's release document is JSON, read strictly: `version` (a semantic version), optional `notes` and
// `pub_date`, and `platforms`, whose entry for this platform ("linux-x86_64") holds the archive's `url` (https) and
// its `signature`, the base64 text of the whole .minisig file. An empty document means that nothing is offered.
// A build is newer when its version is above the running one by semantic-version precedence (a pre-release below
// its release, build metadata ignored).
//
// Signatures are minisign's, checked with libsodium. The key setting is base64 of minisign's two-line public key
// text; its second line is "Ed", the 8-byte key id and the 32-byte Ed25519 key. A signature's second line is
// "Ed" (signed over the archive itself, the legacy form) or "ED" (signed over its BLAKE2b-512 digest), the key id,
// which must be the key's, and the signature; its fourth line is the global signature over those 64 bytes followed
// by the trusted comment of line three, which must verify too, so the comment cannot be changed either.
//
// The install folder is the one above the running executable's "bin/". It replaces itself only when it holds
// ".tolvo-desktop-install" (every archive carries one) and its parent takes a new folder; a build tree or a
// system folder does not. An archive (tar.gz) is unpacked from memory into "<folder>.update-XXXXXX" beside it,
// flushed to disk, then exchanged with the install folder in one rename, so the install folder is at every moment
// either the old program or the new one; the old tree is removed afterwards. A failure at any step before the
// exchange removes the new folder and leaves the install as it was.
//
// Pure functions and blocking file work on the caller's thread; no state. `Fetch` is the transport, given by the
// caller (https only, with its own time-outs); the facility asks for at most 1 MiB of document and 512 MiB of
// archive.
#pragma once

#include "common/result.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::updater {

// This build's key in a release's `platforms`: "linux-" and the processor architecture.
std::string_view platform_key();

// A semantic version (semver.org 2.0.0). Build metadata is kept only as text; it never counts in a comparison.
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // the pre-release identifiers; empty for a release
    std::string build;

    static std::optional<Version> parse(std::string_view text);
};
// Precedence: negative, zero or positive as a is below, equal to or above b.
int compare(const Version& a, const Version& b);

struct PublicKey {
    std::array<unsigned char, 8> id{};
    std::array<unsigned char, 32> key{};

    // From the key setting (base64 of the key file's text). Fails with "the update key is not a minisign public key".
    static Result<PublicKey> parse(std::string_view setting);
};

// A signature as it is read from its file, before anything is verified.
struct Signature {
    bool prehashed = false;  // "ED": over the BLAKE2b-512 digest of the data
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;
    std::array<unsigned char, 64> global{};

    // From base64 of the .minisig text. Fails with "the update signature is not a minisign signature".
    static Result<Signature> parse(std::string_view setting);
};

// Whether `data` is what `key` signed. Failures: "the update is signed with another key", "the update signature
// does not verify", "the update signature's trusted comment does not verify".
Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data);

struct Release {
    std::string version;  // as the document writes it
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;        // of this platform's archive
    std::string signature;  // base64 of its .minisig text, already known to read as a signature
};

// The release a document offers, or none for an empty document. Failures: "release document: " and the reader's
// text; "release document: version `<v>` is not a semantic version"; "the release has no build for
// linux-x86_64"; "the release's download URL is not https"; and the signature's parse failure.
Result<std::optional<Release>> read_release(std::string_view document);

using Fetch = std::function<Result<std::string>(const std::string& url, std::size_t max_bytes)>;

inline constexpr std::size_t max_document_bytes = 1 << 20;
inline constexpr std::size_t max_archive_bytes = std::size_t{512} << 20;

// The release at `endpoint` when it is newer than `running_version`; none when the document offers nothing newer.
// Fails with the transport's text, the document's, or "the running version is not a semantic version".
Result<std::optional<Release>> check(const Fetch& fetch, const std::string& endpoint, std::string_view running_version);
// The archive of a release, whole, in memory.
Result<std::string> download(const Fetch& fetch, const Release& release);
Result<void> verify(const PublicKey& key, const Release& release, std::string_view archive);

// Where a program is installed and the name of its executable in "bin/".
struct Install {
    std::filesystem::path folder;
    std::string program;
};

inline constexpr std::string_view install_marker = ".tolvo-desktop-install";

// The running program's install: the folder above its executable's folder, and the executable's name. Taken once,
// at the first call (the program calls it at start), so it still names the same place after an exchange.
const Install& running_install();
// Whether the install holds the marker and its parent folder takes a new folder.
bool installs_itself(const Install& install);

// Verifies the archive (on a thread of its own, while it is unpacked) and installs it as described above. The
// refusals read "update archive entry <name> is a link", "... leaves the archive" (absolute or climbing with
// ".."), "... is not a regular file or folder", "... appears twice"; an archive without the marker or the program
// fails with "the update archive has no <name>"; an install that does not update itself with "this installation
// does not update itself"; libarchive's own failures with "update archive: " and its text.
Result<void> install(const PublicKey& key, const Release& release, std::string_view archive, const Install& target);

// Unpacks without verifying or exchanging: the archive's folders and regular files into `destination` (an empty
// folder), each file flushed to disk. The part of `install` that the tests and the benchmark reach on its own.
Result<void> unpack(std::string_view archive, const std::filesystem::path& destination);

}  // namespace platform::updater
