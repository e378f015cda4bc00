// manifest_fuzz.cpp — the web bundle manifest, its signature file and the signature check.
//
// Properties: reading never throws, in both of its modes; a manifest read with the archive required has one. The
// input, used as both manifest and signature file, never verifies under a key made for this run (its secret key
// signs nothing the input could contain), while a signature file made with that key over the input verifies, and
// stops verifying once one byte of the input changes.
#include "common/base64.h"
#include "support.h"
#include "web/manifest.h"

#include <sodium.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Signer {
    ota::PublicKey public_key{};
    unsigned char secret[crypto_sign_SECRETKEYBYTES]{};

    Signer() {
        if (sodium_init() < 0) fuzz::broken("sodium_init");
        crypto_sign_keypair(public_key.data(), secret);
    }

    std::string signature_file(std::string_view bytes) const {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), secret);
        auto text = common::base64::encode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
        return R"({"alg":"ed25519","signature":")" + text + R"("})";
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Signer signer;
    const auto input = fuzz::text(data, size);
    const std::vector<ota::PublicKey> keys{signer.public_key};

    (void)ota::parse_manifest(input, false);
    if (auto manifest = ota::parse_manifest(input, true)) check(manifest->archive.has_value());
    (void)ota::read_signature_file(input);

    check(!ota::verify_signature(input, input, keys));
    auto signature = signer.signature_file(input);
    check(ota::verify_signature(input, signature, keys));
    if (!input.empty()) {
        std::string changed(input);
        changed[size / 2] = static_cast<char>(changed[size / 2] ^ 1);
        check(!ota::verify_signature(changed, signature, keys));
    }
    return 0;
}
