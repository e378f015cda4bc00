// tls.h — TLS clients over a socket's Stream, for implicit TLS and STARTTLS on the mail sockets.
//
// One Connector per process: TLS 1.2 and 1.3, the system's trust store (plus, in the test program only, its own
// CA), no client certificate, no ALPN, no renegotiation. Each handshake names the server: a DNS name is sent as
// SNI and the certificate must be valid for it (SSL_set1_host); an IP literal is sent without SNI and the
// certificate must name that address. A host text that is neither fails with "invalid dns name" before any byte is
// sent. A failed handshake gives its reason (the verifier's for a refused certificate) and closes the stream it was
// given.
//
// The TLS stream keeps OpenSSL on memory buffers and moves the records through the Stream below on the socket's
// strand, so it nests: TLS inside TLS is a TLS stream whose stream below is a TLS stream.
#pragma once

#include "services/stream.h"

#include <openssl/ssl.h>

#include <filesystem>
#include <string>

namespace net_socket {

class Connector {
public:
    // "no TLS provider" when OpenSSL cannot give a client context; a bad extra CA file names the file.
    static Result<std::shared_ptr<Connector>> make(const std::filesystem::path& extra_ca_file);
    ~Connector();
    SSL_CTX* context() const { return context_; }

private:
    explicit Connector(SSL_CTX* context) : context_(context) {}
    SSL_CTX* context_;
};

// The host text as a TLS server name: an IP literal, or a DNS name; else "invalid dns name".
struct ServerName {
    std::string name;  // without a final dot
    bool ip = false;
};
Result<ServerName> server_name(std::string_view host);

// A TLS client stream over `below` for `name`, after its handshake, or the handshake's failure (the reason alone);
// `below` is consumed either way (closed on failure). Called on the socket's strand; `done` comes back there.
void start_tls(const Connector& connector, const ServerName& name, std::shared_ptr<Stream> below,
               std::function<void(Result<std::shared_ptr<Stream>>)> done);

}  // namespace net_socket
