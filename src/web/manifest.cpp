// manifest.cpp — reading and checking the manifest, the signature check, the path rule and the verification keys.
//
// A manifest is read in two stages with two kinds of failure: the strict reader first ("manifest: " and the
// reader's text, which names the key; it stops at the first fault), then the check of the values, which collects
// every problem in a fixed order before failing ("manifest is invalid: " and the problems).
//
// The signature check answers only true or false: callers report one text for every way it can fail.

#include "web/manifest.h"

#include "common/base64.h"
#include "common/json.h"
#include "common/log.h"

#include <sodium.h>

#include <algorithm>
#include <utility>

namespace ota {
namespace {

namespace json = common::json;

// Moves a field's value into `out`, or its failure text into `error`; false on failure, so reads chain with &&.
template <class T>
bool take(Result<T> result, T& out, std::string& error) {
    // On failure out keeps its old value, and on success error is not touched. Callers join the
    // reads with ||, which stops at the first failure, so error holds the text of the first faulty
    // field and later fields are not read.
    if (!result) {
        error = result.error();
        return false;
    }
    out = std::move(result).value();
    return true;
}

// Checks only that the three fields are there and have the right types. An empty path or a size of
// 0 passes here and is caught by parse_manifest.
Result<ArchiveInfo> read_archive(const json::Value& value) {
    auto object = json::Object::of_record(value, "struct ArchiveInfo", {"path", "hash", "size"});
    if (!object) return common::fail(object.error());
    ArchiveInfo archive;
    std::string error;
    if (!take(object->required<std::string>("path"), archive.path, error) ||
        !take(object->required<std::string>("hash"), archive.hash, error) ||
        !take(object->required<std::uint64_t>("size"), archive.size, error)) {
        return common::fail(error);
    }
    return archive;
}

Result<Manifest> read_manifest(const json::Value& value) {
    auto object = json::Object::of_record(
        value, "struct Manifest",
        {"format", "formatVersion", "channel", "version", "buildNumber", "minShellVersion", "entry", "archive"});
    if (!object) return common::fail(object.error());
    Manifest manifest;
    // Kept as raw JSON at first and decoded only after the other fields, so a fault in entry, for
    // example, is reported before one inside the archive.
    std::optional<json::Value> archive;
    std::string error;
    // The order of the reads decides which fault is reported when there are several. channel and
    // archive are read with maybe, so their absence is no failure here.
    if (!take(object->required<std::string>("format"), manifest.format, error) ||
        !take(object->required<std::uint64_t>("formatVersion"), manifest.format_version, error) ||
        !take(object->maybe<std::string>("channel"), manifest.channel, error) ||
        !take(object->required<std::string>("version"), manifest.version, error) ||
        !take(object->required<std::uint64_t>("buildNumber"), manifest.build_number, error) ||
        !take(object->required<std::uint64_t>("minShellVersion"), manifest.min_shell_version, error) ||
        !take(object->required<std::string>("entry"), manifest.entry, error) ||
        !take(object->maybe<json::Value>("archive"), archive, error)) {
        return common::fail(error);
    }
    if (archive) {
        auto info = read_archive(*archive);
        if (!info) return common::fail(info.error());
        manifest.archive = std::move(info).value();
    }
    return manifest;
}

bool is_sha256_hash(std::string_view hash) {
    constexpr std::string_view prefix = "sha256-";
    // The prefix has 7 characters, so only a text of exactly 71 goes on. Upper-case digits are
    // refused below, which leaves one spelling for each hash.
    if (hash.size() != prefix.size() + 64 || !hash.starts_with(prefix)) return false;
    for (char c : hash.substr(prefix.size())) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The multi-byte UTF-8 forms of Unicode White_Space, the set Rust's str::trim removes besides ASCII white space.
constexpr std::string_view wide_spaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Each helper removes one space character from its end and tells whether it did, so the loops run
// until nothing more comes off. Wide spaces are matched as whole sequences, since their last byte
// alone can also end an ordinary character. The result is a view into the caller's text and lives
// no longer than that.
std::string_view trim(std::string_view text) {
    auto strip_front = [&] {
        if (text.empty()) return false;
        if (is_ascii_space(text.front())) {
            text.remove_prefix(1);
            return true;
        }
        for (auto space : wide_spaces) {
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                return true;
            }
        }
        return false;
    };
    auto strip_back = [&] {
        // Text made only of spaces is already empty after the front loop, and back() must not be
        // called on an empty view.
        if (text.empty()) return false;
        if (is_ascii_space(text.back())) {
            text.remove_suffix(1);
            return true;
        }
        for (auto space : wide_spaces) {
            if (text.ends_with(space)) {
                text.remove_suffix(space.size());
                return true;
            }
        }
        return false;
    };
    while (strip_front()) {
    }
    while (strip_back()) {
    }
    return text;
}

}  // namespace

// Returns a manifest only if each check below passes. archive_required matters only when the
// archive is absent; one that is present is checked either way.
Result<Manifest> parse_manifest(std::string_view bytes, bool archive_required) {
    auto value = json::parse(bytes);
    if (!value) return common::fail("manifest: " + value.error());
    auto read = read_manifest(*value);
    if (!read) return common::fail("manifest: " + read.error());
    Manifest manifest = std::move(read).value();

    std::vector<std::string> problems;
    if (manifest.format != manifest_format) problems.push_back("format must be " + std::string(manifest_format));
    if (manifest.format_version != 1) problems.push_back("formatVersion must be 1");
    // The limit itself is allowed: 9007199254740992 passes and 9007199254740993 does not. Up to
    // there a double holds each integer exactly, so the number survives a reader that keeps JSON
    // numbers as doubles, as JavaScript does.
    if (manifest.build_number == 0 || manifest.build_number > (std::uint64_t{1} << 53)) {
        problems.push_back("buildNumber must be a positive integer");
    }
    if (manifest.min_shell_version == 0) problems.push_back("minShellVersion must be a positive integer");
    if (manifest.version.empty()) problems.push_back("version must be a string");
    if (!is_safe_relative_path(manifest.entry)) problems.push_back("entry must be a relative path");
    if (const auto& archive = manifest.archive) {
        if (!is_safe_relative_path(archive->path)) problems.push_back("archive.path must be a relative path");
        if (!is_sha256_hash(archive->hash)) problems.push_back("archive.hash must be sha256-<hex>");
        if (archive->size == 0) problems.push_back("archive.size must be a positive integer");
    } else if (archive_required) {
        problems.push_back("archive is missing");
    }
    if (problems.empty()) return manifest;

    // A formatVersion of 2 with a buildNumber of 0 gives "manifest is invalid: formatVersion must
    // be 1, buildNumber must be a positive integer".
    std::string joined;
    for (const auto& problem : problems) {
        if (!joined.empty()) joined += ", ";
        joined += problem;
    }
    return common::fail("manifest is invalid: " + joined);
}

// Reads the two strings without judging them: the algorithm's name and the base64 are checked in
// verify_signature, which also drops the error text.
Result<SignatureFile> read_signature_file(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return common::fail(value.error());
    auto object = json::Object::of_record(*value, "struct SignatureFile", {"alg", "signature"});
    if (!object) return common::fail(object.error());
    SignatureFile file;
    std::string error;
    if (!take(object->required<std::string>("alg"), file.alg, error) ||
        !take(object->required<std::string>("signature"), file.signature, error)) {
        return common::fail(error);
    }
    return file;
}

// The signature covers the exact bytes, so pass the manifest as received and not a re-encoded
// copy: one changed space makes it fail. A match with any one key is enough, and an empty list of
// keys gives false.
bool verify_signature(std::string_view manifest_bytes, std::string_view signature_file_text,
                      std::span<const PublicKey> keys) {
    // libsodium must be initialised before its other functions are used. Repeated calls are fine:
    // they return 1, and only a negative result is a failure.
    if (sodium_init() < 0) return false;
    auto file = read_signature_file(signature_file_text);
    if (!file || file->alg != "ed25519") return false;
    auto signature = common::base64::decode(trim(file->signature));
    // The verification call takes no length for the signature and reads crypto_sign_BYTES from the
    // pointer, so a shorter one must be turned away first.
    if (!signature || signature->size() != crypto_sign_BYTES) return false;
    const auto* sig = reinterpret_cast<const unsigned char*>(signature->data());
    const auto* message = reinterpret_cast<const unsigned char*>(manifest_bytes.data());
    for (const auto& key : keys) {
        // libsodium's verification is the strict one: it refuses a non-canonical S, a small-order R, and a key that
        // is small-order, non-canonical or no curve point at all.
        if (crypto_sign_verify_detached(sig, message, manifest_bytes.size(), key.data()) == 0) return true;
    }
    return false;
}

bool is_safe_relative_path(std::string_view path) {
    // Backslashes are refused anywhere because Windows treats them as separators, and NUL because
    // C file functions would end the path there.
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos ||
        path.find('\0') != std::string_view::npos) {
        return false;
    }
    // Takes one segment per turn. a/b.js gives a and b.js and passes; a//b and a/ each give an
    // empty segment and fail; a/../b fails at its second. Only whole segments count, so ..a is
    // accepted.
    while (true) {
        std::size_t slash = path.find('/');
        std::string_view segment = path.substr(0, slash);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string_view::npos) return true;
        path.remove_prefix(slash + 1);
    }
}

Result<std::string> sibling_url(std::string_view manifest_url, std::string_view name) {
    std::size_t slash = manifest_url.rfind('/');
    if (slash == std::string_view::npos) return common::fail("manifest URL has no path");
    // Keeps everything up to and including the last slash: web/latest.json with the name build.zip
    // gives web/build.zip. The name is appended as it is, without escaping.
    std::string url(manifest_url.substr(0, slash + 1));
    url += name;
    return url;
}

std::vector<PublicKey> decode_keys(std::span<const std::string_view> key_texts) {
    std::vector<PublicKey> keys;
    for (auto text : key_texts) {
        auto bytes = common::base64::decode(trim(text));
        // A text that is not base64 or has the wrong length is skipped without an error, so one
        // bad key does not disable the others. The result can be shorter than the input, or empty.
        if (!bytes || bytes->size() != PublicKey().size()) continue;
        PublicKey key;
        std::copy(bytes->begin(), bytes->end(), key.begin());
        keys.push_back(key);
    }
    return keys;
}

std::optional<UpdateConfig> UpdateConfig::from_keys(std::string manifest_url,
                                                    std::span<const std::string_view> key_texts) {
    auto keys = decode_keys(key_texts);
    // With no keys verify_signature would refuse every manifest, so no configuration is returned
    // at all and the log says why.
    if (keys.empty()) {
        logging::target("tolvo_desktop_lib::ota")->warn("web updates: no valid public key, updates are off");
        return std::nullopt;
    }
    return UpdateConfig{std::move(manifest_url), std::move(keys)};
}

Build build_from_manifest(const Manifest& manifest, std::filesystem::path folder, BuildSource source) {
    // The values are matched to Build's fields by position, so their order must follow its
    // declaration. The manifest's channel and archive are not carried over, and nothing is checked
    // again here.
    return Build{std::move(folder), manifest.version,          manifest.build_number, source,
                 manifest.entry,    manifest.min_shell_version};
}

}  // namespace ota
