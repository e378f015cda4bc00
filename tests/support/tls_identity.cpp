// tls_identity.cpp — the test certificate of tls_identity.h, on OpenSSL 3.
#include "tls_identity.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <string>

namespace testing_support {

TlsIdentity::TlsIdentity(const char* alt_name) {
    key.reset(EVP_EC_gen("P-256"));
    cert.reset(X509_new());
    X509* x = cert.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key.get());
    X509_NAME* name = X509_get_subject_name(x);
    // A subject of its own: a verifier that finds two trusted certificates of one name may take the wrong one as
    // the issuer of the other.
    static std::atomic<int> made{0};
    const std::string subject = "tolvo test " + std::to_string(++made);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, alt_name);
    X509_add_ext(x, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(x, key.get(), EVP_sha256());
}

bool TlsIdentity::write_pem(const std::filesystem::path& file) const {
    BIO* bio = BIO_new_file(file.c_str(), "w");
    if (!bio) return false;
    bool written = PEM_write_bio_X509(bio, cert.get()) == 1;
    BIO_free(bio);
    return written;
}

bool TlsIdentity::write_key_pem(const std::filesystem::path& file) const {
    BIO* bio = BIO_new_file(file.c_str(), "w");
    if (!bio) return false;
    bool written = PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    BIO_free(bio);
    return written;
}

}  // namespace testing_support
