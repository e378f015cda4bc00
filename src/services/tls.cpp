// tls.cpp — the TLS client stream on OpenSSL memory buffers, the connector and the server-name rule.
//
// OpenSSL reads records from `in_` and writes them to `out_`; the stream moves bytes between those buffers and the
// stream below. Output goes out through one pump: whatever OpenSSL wrote is queued and written below in order, one
// write at a time, and a caller that needs its bytes gone (a write, a flush, the end of the handshake) waits for
// the pump to pass them. Input is read below only when OpenSSL asks for more, by the one read in flight. A read
// never waits for the pump, so a peer that will not read until it is read from cannot wedge the socket. Everything
// runs on the socket's strand; every callback is posted, never run inline. OpenSSL's error queue is per thread, so
// it is cleared before each call and read right after it, within one handler.
#include "services/tls.h"

#include "common/extra_ca.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <asio/post.hpp>

#include <algorithm>
#include <climits>
#include <optional>
#include <vector>

namespace net_socket {
namespace {

constexpr std::size_t record_bytes = 16 * 1024;
// The most plaintext one write takes, so one write never holds more than a few records' worth of output.
constexpr std::size_t max_write = 4 * record_bytes;

bool valid_dns_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::string_view last;
    for (std::size_t from = 0; from <= name.size();) {
        std::size_t dot = std::min(name.find('.', from), name.size());
        std::string_view label = name.substr(from, dot - from);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            bool ok =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
            if (!ok) return false;
        }
        last = label;
        from = dot + 1;
    }
    // A name ending in a number would read as an address somewhere else.
    return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

class TlsStream : public Stream, public std::enable_shared_from_this<TlsStream> {
public:
    TlsStream(SSL* ssl, std::shared_ptr<Stream> below) : ssl_(ssl), below_(std::move(below)) {
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        // An empty input buffer means "not yet", until the stream below has ended.
        BIO_set_mem_eof_return(in_, -1);
        SSL_set_bio(ssl_, in_, out_);
        SSL_set_connect_state(ssl_);
    }
    ~TlsStream() override { SSL_free(ssl_); }

    void handshake(std::function<void(Result<void>)> done) {
        ERR_clear_error();
        int rc = SSL_do_handshake(ssl_);
        if (rc == 1) return send_output(std::move(done));
        int error = SSL_get_error(ssl_, rc);
        if (error != SSL_ERROR_WANT_READ) return post_failure(done, failure(error));
        send_output();
        read_below([self = shared_from_this(), done](Result<void> more) {
            if (!more) return self->post_failure(done, more.error());
            self->handshake(done);
        });
    }

    void read_some(asio::mutable_buffer into, std::function<void(Result<std::size_t>)> done) override {
        if (read_failure_) return post_failure(done, *read_failure_);
        ERR_clear_error();
        int n = SSL_read(ssl_, into.data(), static_cast<int>(std::min<std::size_t>(into.size(), INT_MAX)));
        if (n > 0) {
            send_output();  // a key update may want an answer
            return asio::post(strand(), [done, n] { done(static_cast<std::size_t>(n)); });
        }
        int error = SSL_get_error(ssl_, n);
        if (error == SSL_ERROR_ZERO_RETURN) return asio::post(strand(), [done] { done(std::size_t{0}); });
        if (error != SSL_ERROR_WANT_READ) {
            read_failure_ = failure(error);
            return post_failure(done, *read_failure_);
        }
        send_output();
        read_below([self = shared_from_this(), into, done](Result<void> more) {
            if (!more) {
                self->read_failure_ = more.error();
                return done(common::fail(more.error()));
            }
            self->read_some(into, done);
        });
    }

    void write_some(asio::const_buffer from, std::function<void(Result<std::size_t>)> done) override {
        if (write_failure_) return post_failure(done, *write_failure_);
        ERR_clear_error();
        int n = SSL_write(ssl_, from.data(), static_cast<int>(std::min(from.size(), max_write)));
        if (n <= 0) {
            write_failure_ = failure(SSL_get_error(ssl_, n));
            return post_failure(done, *write_failure_);
        }
        send_output([done, n](Result<void> sent) {
            if (!sent) return done(common::fail(sent.error()));
            done(static_cast<std::size_t>(n));
        });
    }

    void flush(std::function<void(Result<void>)> done) override {
        send_output([self = shared_from_this(), done](Result<void> sent) {
            if (!sent) return done(sent);
            self->below_->flush(done);
        });
    }

    void shutdown(std::function<void()> done) override {
        ERR_clear_error();
        SSL_shutdown(ssl_);  // queues the close notification; the peer's answer is not awaited
        ERR_clear_error();
        send_output([self = shared_from_this(), done](Result<void>) { self->below_->shutdown(done); });
    }

    void close() override { below_->close(); }
    const Strand& strand() const override { return below_->strand(); }

private:
    template <class Done>
    void post_failure(const Done& done, std::string text) {
        asio::post(strand(), [done, text = std::move(text)] { done(common::fail(text)); });
    }

    // The reason of the last failed call; a refused certificate adds the verifier's reason.
    std::string failure(int error) {
        unsigned long code = ERR_get_error();
        std::string text;
        if (code) {
            const char* reason = ERR_reason_error_string(code);
            text = reason ? reason : "TLS failure";
            if (ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
                long verified = SSL_get_verify_result(ssl_);
                if (verified != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verified);
            }
        } else {
            text = error == SSL_ERROR_SYSCALL ? "the connection ended in the middle of a TLS record" : "TLS failure";
        }
        ERR_clear_error();
        return text;
    }

    // Queues what OpenSSL wrote and starts the pump; `sent`, if given, is told once all of it has gone below.
    void send_output(std::function<void(Result<void>)> sent = nullptr) {
        char piece[record_bytes];
        for (int n; (n = BIO_read(out_, piece, sizeof piece)) > 0;) {
            outgoing_.append(piece, static_cast<std::size_t>(n));
            queued_ += static_cast<std::size_t>(n);
        }
        if (sent) {
            if (write_failure_) {
                post_failure(sent, *write_failure_);
            } else if (sent_ == queued_) {
                asio::post(strand(), [sent] { sent({}); });
            } else {
                waiting_.emplace_back(queued_, std::move(sent));
            }
        }
        if (!sending_ && !outgoing_.empty() && !write_failure_) pump();
    }

    void pump() {
        sending_ = true;
        in_flight_ = std::move(outgoing_);
        outgoing_.clear();
        write_flight(0);
    }

    void write_flight(std::size_t offset) {
        auto self = shared_from_this();
        below_->write_some(asio::buffer(in_flight_.data() + offset, in_flight_.size() - offset),
                           [self, offset](Result<std::size_t> n) { self->flight_written(offset, std::move(n)); });
    }

    void flight_written(std::size_t offset, Result<std::size_t> n) {
        if (!n) {
            write_failure_ = n.error();
            sending_ = false;
            auto waiting = std::move(waiting_);
            waiting_.clear();
            for (auto& [at, sent] : waiting) sent(common::fail(*write_failure_));
            return;
        }
        sent_ += *n;
        offset += *n;
        auto reached = std::partition(waiting_.begin(), waiting_.end(), [&](const auto& w) { return w.first > sent_; });
        std::vector<std::function<void(Result<void>)>> ready;
        for (auto it = reached; it != waiting_.end(); ++it) ready.push_back(std::move(it->second));
        waiting_.erase(reached, waiting_.end());
        if (offset < in_flight_.size()) {
            write_flight(offset);
        } else if (!outgoing_.empty()) {
            pump();
        } else {
            in_flight_.clear();
            sending_ = false;
        }
        for (auto& sent : ready) sent({});
    }

    // One read below into OpenSSL's input; the end of the stream below is handed on as an end.
    void read_below(std::function<void(Result<void>)> then) {
        auto self = shared_from_this();
        below_->read_some(asio::buffer(incoming_), [self, then](Result<std::size_t> n) {
            if (!n) return then(common::fail(n.error()));
            if (*n == 0) {
                BIO_set_mem_eof_return(self->in_, 0);
            } else {
                BIO_write(self->in_, self->incoming_.data(), static_cast<int>(*n));
            }
            then({});
        });
    }

    SSL* ssl_;
    BIO* in_ = nullptr;   // owned by ssl_
    BIO* out_ = nullptr;  // owned by ssl_
    std::shared_ptr<Stream> below_;
    std::vector<char> incoming_ = std::vector<char>(record_bytes + 512);
    std::optional<std::string> read_failure_;
    std::string outgoing_;   // queued, not yet being written
    std::string in_flight_;  // being written below; never changed while a write is out
    bool sending_ = false;
    std::size_t queued_ = 0, sent_ = 0;
    std::vector<std::pair<std::size_t, std::function<void(Result<void>)>>> waiting_;
    std::optional<std::string> write_failure_;
};

}  // namespace

Result<std::shared_ptr<Connector>> Connector::make(const std::filesystem::path& extra_ca_file) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) {
        ERR_clear_error();
        return common::fail("no TLS provider");
    }
    std::shared_ptr<Connector> connector(new Connector(context));
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(context) != 1) ERR_clear_error();
    if (!extra_ca_file.empty() && !common::add_ca_file(SSL_CTX_get_cert_store(context), extra_ca_file)) {
        return common::fail("cannot read the CA file " + extra_ca_file.string());
    }
    return connector;
}

Connector::~Connector() { SSL_CTX_free(context_); }

Result<ServerName> server_name(std::string_view host) {
    std::string text(host);
    unsigned char address[16];
    if (inet_pton(AF_INET, text.c_str(), address) == 1 || inet_pton(AF_INET6, text.c_str(), address) == 1) {
        return ServerName{std::move(text), true};
    }
    if (!text.empty() && text.back() == '.') text.pop_back();
    if (!valid_dns_name(text)) return common::fail("invalid dns name");
    return ServerName{std::move(text), false};
}

void start_tls(const Connector& connector, const ServerName& name, std::shared_ptr<Stream> below,
               std::function<void(Result<std::shared_ptr<Stream>>)> done) {
    SSL* ssl = SSL_new(connector.context());
    if (!ssl) {
        ERR_clear_error();
        below->close();
        return asio::post(below->strand(), [done] { done(common::fail("no TLS provider")); });
    }
    if (name.ip) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.name.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, name.name.c_str());
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl, name.name.c_str());
    }
    auto stream = std::make_shared<TlsStream>(ssl, below);
    stream->handshake([stream, below, done](Result<void> shaken) {
        if (!shaken) {
            below->close();
            return done(common::fail(shaken.error()));
        }
        done(std::shared_ptr<Stream>(stream));
    });
}

}  // namespace net_socket
