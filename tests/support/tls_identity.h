// tls_identity.h — a self-signed certificate and its key, made in memory, for HTTPS servers on 127.0.0.1 in tests
// and benchmarks.
//
// The certificate names one subject alternative name ("IP:127.0.0.1", or "DNS:wrong.example" for a server the
// client must refuse), has a subject of its own and is valid from an hour ago for a day. It reaches the client only as
// a PEM file given as the transfer's extra CA file, so the system trust store alone never trusts such a server. Not for
// the product.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>

namespace testing_support {

struct TlsIdentity {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
    std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};

    explicit TlsIdentity(const char* alt_name = "IP:127.0.0.1");
    // The certificate as PEM; false when the file cannot be written.
    bool write_pem(const std::filesystem::path& file) const;
    // The private key as unencrypted PEM, for a server program that reads its key from a file.
    bool write_key_pem(const std::filesystem::path& file) const;
};

}  // namespace testing_support
