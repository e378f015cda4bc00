// extra_ca.h — trusting one more PEM file of CA certificates beside the system's store: the test program points
// the shell's clients (web updates, the page's fetches and sockets) at servers with certificates of its own
// making. The product never names such a file. Header only, for the folders that link libcurl and OpenSSL.
#pragma once

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <filesystem>

namespace common {

// Adds every certificate of `file` to `store`; false, with OpenSSL's error queue cleared, when it cannot be read.
inline bool add_ca_file(X509_STORE* store, const std::filesystem::path& file) {
    if (X509_STORE_load_file(store, file.c_str()) == 1) return true;
    ERR_clear_error();
    return false;
}

// A CURLOPT_SSL_CTX_FUNCTION: adds the file named by CURLOPT_SSL_CTX_DATA (a std::filesystem::path) to the store
// curl has already filled from the system's.
inline CURLcode curl_add_ca_file(CURL*, void* ssl_ctx, void* file) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    return add_ca_file(store, *static_cast<const std::filesystem::path*>(file)) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace common
