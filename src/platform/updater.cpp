// updater.cpp — versions, minisign keys and signatures, and the release document of updater.h.
//
// Every text from outside (the document, the signature inside it) is read strictly and fails with the facility's
// own words; the reader's text is kept where it says which key or position was wrong. The signature is read when
// the document is, so a malformed one fails the check before any archive is downloaded.
#include "platform/updater.h"

#include "common/base64.h"
#include "common/json.h"
#include "common/url.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace platform::updater {
namespace {

namespace json = common::json;

// False for an empty text. The length is not limited here; number does that.
bool digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric identifier without a leading zero ("0" itself is fine) that fits 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
    // Nineteen nines is still below 2^64, about 1.8 × 10^19, so the loop cannot overflow. A
    // twenty-digit number is refused even where it would fit.
    if (!digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
}

bool identifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// Keeps empty parts: "1..2" gives "1", "" and "2", and an empty text gives one empty part. Version
// parsing relies on this to refuse stray dots. The parts are views into the text, which must
// outlive them.
std::vector<std::string_view> split(std::string_view s, char by) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        auto at = s.find(by, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// The lines of a key or signature file: "\n" or "\r\n" ends a line, a last line break is optional.
std::vector<std::string_view> lines(std::string_view text) {
    auto parts = split(text, '\n');
    // Drops one empty part only, so a second line break at the end leaves an extra line and the
    // callers' line counts refuse the file.
    if (!parts.empty() && parts.back().empty()) parts.pop_back();
    for (auto& line : parts) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    return parts;
}

// Copies N bytes without looking at the length, so each caller checks the decoded size first.
template <std::size_t N>
void copy_to(std::array<unsigned char, N>& out, std::string_view bytes) {
    std::memcpy(out.data(), bytes.data(), N);
}

bool sodium_ready() {
    // sodium_init returns 1 when the library was started already, so only a negative result is a
    // failure. The static runs it once, even with several threads arriving together.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

// The name under which read_release looks for this build in the document's platforms map. Another
// architecture stops the compilation until it is given a key here.
std::string_view platform_key() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
#error "no release platform key for this architecture"
#endif
}

std::optional<Version> Version::parse(std::string_view text) {
    Version v;
    // The build part is cut off first because it may hold a dash itself: in "1.0.0+a-b" a search
    // for the dash first would find a pre-release that is not there.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        auto build = text.substr(plus + 1);
        for (auto part : split(build, '.')) {
            if (!identifier(part)) return std::nullopt;
        }
        v.build = std::string(build);
        text = text.substr(0, plus);
    }
    // Only the first dash separates; later ones belong to the identifiers, so "1.0.0-rc-1.2" has
    // the pre-release parts "rc-1" and "2".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto part : split(text.substr(dash + 1), '.')) {
            // An all-digit part must also pass number, so "01" is refused while "0a" is accepted
            // as alphanumeric.
            if (!identifier(part) || (digits(part) && !number(part))) return std::nullopt;
            v.pre.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

// Returns -1, 0 or 1. The build part takes no part, so 1.0.0+a and 1.0.0+b are equal.
int compare(const Version& a, const Version& b) {
    for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
        if (x != y) return x < y ? -1 : 1;
    }
    // A version without a pre-release ranks above the same version with one: 1.0.0 is newer than
    // 1.0.0-rc.1.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
    for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        const auto &x = a.pre[i], &y = b.pre[i];
        const bool xn = digits(x), yn = digits(y);
        if (xn && yn) {
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;  // no leading zeros: longer is larger
            if (x != y) return x < y ? -1 : 1;
        } else if (xn != yn) {
            return xn ? -1 : 1;  // numeric identifiers sort below alphanumeric ones
        } else if (x != y) {
            // Plain byte order, in which capitals come before small letters: "RC" sorts below
            // "alpha".
            return x < y ? -1 : 1;
        }
    }
    // All shared parts are equal, so the shorter list is the older one: alpha comes before
    // alpha.1.
    if (a.pre.size() == b.pre.size()) return 0;
    return a.pre.size() < b.pre.size() ? -1 : 1;
}

Result<PublicKey> PublicKey::parse(std::string_view setting) {
    const auto refused = common::fail("the update key is not a minisign public key");
    // There are two layers of base64: the setting encodes the whole two-line key file, and the
    // file's second line encodes the key bytes.
    auto text = common::base64::decode(setting);
    if (!text) return refused;
    auto parts = lines(*text);
    if (parts.size() != 2 || !parts[0].starts_with("untrusted comment: ")) return refused;
    auto bytes = common::base64::decode(parts[1]);
    // The 42 bytes are a 2-byte algorithm mark, an 8-byte key id and the 32-byte Ed25519 key.
    if (!bytes || bytes->size() != 42 || bytes->compare(0, 2, "Ed") != 0) return refused;
    PublicKey key;
    copy_to(key.id, std::string_view(*bytes).substr(2, 8));
    copy_to(key.key, std::string_view(*bytes).substr(10, 32));
    return key;
}

Result<Signature> Signature::parse(std::string_view setting) {
    const auto refused = common::fail("the update signature is not a minisign signature");
    auto text = common::base64::decode(setting);
    if (!text) return refused;
    auto parts = lines(*text);
    constexpr std::string_view trusted = "trusted comment: ";
    // The four lines are the untrusted comment, the signature, the trusted comment and the global
    // signature over the two before it.
    if (parts.size() != 4 || !parts[0].starts_with("untrusted comment: ") || !parts[2].starts_with(trusted)) {
        return refused;
    }
    auto bytes = common::base64::decode(parts[1]);
    auto global = common::base64::decode(parts[3]);
    // The 74 bytes are a 2-byte mark, an 8-byte key id and a 64-byte signature. The global
    // signature is a bare 64 bytes.
    if (!bytes || bytes->size() != 74 || !global || global->size() != 64) return refused;
    Signature s;
    // "ED" means the signature covers a BLAKE2b hash of the data, "Ed" the data itself; verify
    // picks its message by this flag.
    if (bytes->compare(0, 2, "ED") == 0) {
        s.prehashed = true;
    } else if (bytes->compare(0, 2, "Ed") != 0) {
        return refused;
    }
    copy_to(s.key_id, std::string_view(*bytes).substr(2, 8));
    copy_to(s.signature, std::string_view(*bytes).substr(10, 64));
    // Kept without its prefix and otherwise byte for byte, because the global signature is checked
    // over exactly this text.
    s.trusted_comment = std::string(parts[2].substr(trusted.size()));
    copy_to(s.global, *global);
    return s;
}

Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data) {
    if (!sodium_ready()) return common::fail("the signature library did not start");
    // The id only selects the message for a wrong key. The proof lies in the two signature checks
    // below, and both must pass.
    if (signature.key_id != key.id) return common::fail("the update is signed with another key");
    const auto* message = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t length = data.size();
    unsigned char digest[crypto_generichash_BYTES_MAX];
    if (signature.prehashed) {
        // The full 64-byte digest without a key. The output length enters the hash, so a shorter
        // digest would be a different value and not a prefix of this one.
        crypto_generichash(digest, sizeof digest, message, length, nullptr, 0);
        message = digest;
        length = sizeof digest;
    }
    if (crypto_sign_verify_detached(signature.signature.data(), message, length, key.key.data()) != 0) {
        return common::fail("the update signature does not verify");
    }
    // The global signature covers the 64 signature bytes followed by the trusted comment, which
    // ties the comment to this signature. The length is passed because those bytes may include
    // zeros.
    std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    signed_comment += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global.data(),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.key.data()) != 0) {
        return common::fail("the update signature's trusted comment does not verify");
    }
    return {};
}

Result<std::optional<Release>> read_release(std::string_view document) {
    // An empty document is a successful answer meaning that no release is offered, not a failure.
    if (document.empty()) return std::optional<Release>();
    auto prefixed = [](const std::string& text) { return common::fail("release document: " + text); };
    auto value = json::parse(document);
    if (!value) return prefixed(value.error());
    auto object = json::Object::of(*value, "struct Release");
    if (!object) return prefixed(object.error());
    auto version = object->required<std::string>("version");
    if (!version) return prefixed(version.error());
    auto notes = object->maybe<std::string>("notes");
    if (!notes) return prefixed(notes.error());
    auto pub_date = object->maybe<std::string>("pub_date");
    if (!pub_date) return prefixed(pub_date.error());
    if (!object->has("platforms")) return prefixed("missing field `platforms`");
    auto platforms = json::Object::of(object->value()["platforms"], "a map");
    if (!platforms) return prefixed(platforms.error());
    // Checked here so that check can dereference the parsed version without testing it again.
    if (!Version::parse(*version)) return prefixed("version `" + *version + "` is not a semantic version");

    const auto key = std::string(platform_key());
    if (!platforms->has(key)) return common::fail("the release has no build for " + key);
    auto entry = json::Object::of(platforms->value()[key], "struct Platform");
    if (!entry) return prefixed(entry.error());
    auto url = entry->required<std::string>("url");
    if (!url) return prefixed(url.error());
    auto signature = entry->required<std::string>("signature");
    if (!signature) return prefixed(signature.error());
    auto parsed = url::parse(*url);
    // The release keeps the parsed URL's own text, so the address fetched later is the one whose
    // scheme was tested.
    if (!parsed || parsed->scheme() != "https") return common::fail("the release's download URL is not https");
    // Parsed only for its failure; the text is stored and parsed again when the archive is
    // verified.
    TRY(Signature::parse(*signature));
    return std::optional<Release>(
        Release{std::move(*version), std::move(*notes), std::move(*pub_date), parsed->href(), std::move(*signature)});
}

Result<std::optional<Release>> check(const Fetch& fetch, const std::string& endpoint,
                                     std::string_view running_version) {
    // Parsed before the fetch, so a bad running version fails without a request.
    auto running = Version::parse(running_version);
    if (!running) return common::fail("the running version is not a semantic version");
    auto document = TRY(fetch(endpoint, max_document_bytes));
    auto release = TRY(read_release(document));
    // An equal or older release counts as none: with 1.2.0 running, neither 1.2.0-rc.1 nor 1.2.0+b
    // is offered, while 1.2.1 is.
    if (!release || compare(*Version::parse(release->version), *running) <= 0) return std::optional<Release>();
    return release;
}

Result<std::string> download(const Fetch& fetch, const Release& release) {
    // The bytes come back as fetched, so the caller has to pass them to verify before using them.
    // The size limit is handed to the fetch function and not checked again here.
    return fetch(release.url, max_archive_bytes);
}

Result<void> verify(const PublicKey& key, const Release& release, std::string_view archive) {
    auto signature = TRY(Signature::parse(release.signature));
    return verify(key, signature, archive);
}

}  // namespace platform::updater
