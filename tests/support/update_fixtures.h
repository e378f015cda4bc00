// update_fixtures.h — what the desktop update's tests and benchmark make for themselves: a minisign key pair with
// its signatures in both of minisign's forms, and tar.gz archives written with libarchive.
//
// The signer writes exactly what minisign 0.11 writes: the key text "untrusted comment: ..." and base64 of "Ed",
// the key id and the public key; a signature of "ED" (over the BLAKE2b-512 digest, minisign's default) or "Ed"
// (over the data, `-l`), the trusted comment and the global signature over the signature and the comment. The
// product reads both as base64 of the whole text, which `key_setting` and `sign` return. For test executables and
// benchmarks only.
#pragma once

#include "common/base64.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace testing_support {

struct MinisignKey {
    std::array<unsigned char, 8> id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

    MinisignKey() {
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(pk.data(), sk.data());
        randombytes_buf(id.data(), id.size());
    }

    // Base64 of the public key file's two lines.
    std::string key_setting() const {
        std::string raw = "Ed" + bytes(id) + bytes(pk);
        return common::base64::encode("untrusted comment: minisign public key " + id_hex() + "\n" +
                                      common::base64::encode(raw) + "\n");
    }

    // Base64 of the .minisig text for `data`.
    std::string sign(const std::string& data, bool prehashed = true,
                     const std::string& trusted_comment = "timestamp:1 file:update.tar.gz") const {
        std::string message = data;
        if (prehashed) {
            unsigned char digest[crypto_generichash_BYTES_MAX];
            crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                               nullptr, 0);
            message.assign(reinterpret_cast<char*>(digest), sizeof digest);
        }
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                             sk.data());
        std::string sig(reinterpret_cast<char*>(signature), sizeof signature);
        std::string global_input = sig + trusted_comment;
        unsigned char global[crypto_sign_BYTES];
        crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                             global_input.size(), sk.data());
        std::string text = "untrusted comment: signature from minisign secret key\n" +
                           common::base64::encode(std::string(prehashed ? "ED" : "Ed") + bytes(id) + sig) +
                           "\ntrusted comment: " + trusted_comment + "\n" +
                           common::base64::encode(std::string(reinterpret_cast<char*>(global), sizeof global)) + "\n";
        return common::base64::encode(text);
    }

    // The key id as minisign prints it: the 8 bytes as one little-endian number in upper-case hex.
    std::string id_hex() const {
        static constexpr char digits[] = "0123456789ABCDEF";
        std::string out;
        for (std::size_t i = id.size(); i-- > 0;) {
            out += digits[id[i] >> 4];
            out += digits[id[i] & 15];
        }
        return out;
    }

    template <std::size_t N>
    static std::string bytes(const std::array<unsigned char, N>& a) {
        return std::string(reinterpret_cast<const char*>(a.data()), N);
    }
};

// One entry of a test archive.
struct TarEntry {
    std::string name;
    std::string data;          // a regular file's bytes
    unsigned type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFIFO, ...
    unsigned perm = 0644;
    std::string link{};      // a symbolic link's target
    std::string hardlink{};  // makes the entry a hard link to this name
};

// A gzip-compressed pax tar of the entries, in order.
inline std::string tar_gz(const std::vector<TarEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    std::string result;
    struct Sink {
        std::string* out;
    } sink{&result};
    archive_write_open(
        a, &sink, nullptr,
        [](archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
            static_cast<Sink*>(data)->out->append(static_cast<const char*>(buffer), length);
            return static_cast<la_ssize_t>(length);
        },
        nullptr);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.perm);
        if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
        if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
        archive_entry_set_size(entry,
                               e.type == AE_IFREG && e.hardlink.empty() ? static_cast<la_int64_t>(e.data.size()) : 0);
        archive_write_header(a, entry);
        if (e.type == AE_IFREG && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return result;
}

// The smallest archive an install takes: the marker and the program.
inline std::vector<TarEntry> install_entries(const std::string& program = "tolvo-desktop") {
    return {{".tolvo-desktop-install", "", AE_IFREG, 0644},
            {"bin/", "", AE_IFDIR, 0755},
            {"bin/" + program, "#!/bin/sh\necho new\n", AE_IFREG, 0755},
            {"share/tolvo-desktop/tolvo/index.html", "<p>new</p>", AE_IFREG, 0644}};
}

}  // namespace testing_support
