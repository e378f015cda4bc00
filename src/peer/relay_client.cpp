// relay_client.cpp — one relay link with its reconnects. See relay_client.h.
//
// Every attempt is a `Link` of its own; callbacks hold the link they were made for and do nothing once it is no
// longer the current one, so a late completion of a dropped attempt never touches the next. Control frames (LOGIN,
// PING, PONG) go before datagrams, and datagrams only after the welcome: the server refuses anything else before.
#include "peer/relay_client.h"

#include "common/extra_ca.h"
#include "common/log.h"
#include "common/url.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sodium.h>

#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <deque>

namespace zelk::relay {
namespace {

using Clock = std::chrono::steady_clock;

// The logger is made at the first call and kept in a function-local static, so nothing depends on
// the order in which globals are set up.
const std::shared_ptr<spdlog::logger>& log() {
    static auto logger = logging::target("tolvo_zelk");
    return logger;
}

// State that lives and dies with one connection attempt. Pending callbacks share ownership of it,
// so the stream, the buffer and the frame views into `reader` stay valid while a handler runs,
// even after the client has dropped the link.
struct Link {
    Link(const asio::any_io_executor& ex, asio::ssl::context& tls) : stream(ex, tls) {}
    asio::ssl::stream<asio::ip::tcp::socket> stream;
    std::array<char, 16384> buffer{};
    // Collects the answer head until its blank line has arrived; unused once `upgraded` is set.
    std::string head;
    FrameReader reader;
    bool upgraded = false;
    std::optional<asio::ip::tcp::endpoint> server;
};

// Control runs from attempt() through resolve, connect, handshake() and the upgrade to a loop of
// read(), take() and on_frame(), while pump() does the writing. A failure goes through fail(),
// which drops the link and arms the retry timer. Pending handlers hold a shared_ptr to the client,
// so once started it keeps itself alive: letting go of the last outside pointer does not stop it,
// close() does. The flags carry no lock and rely on the executor running one handler at a time.
class ClientImpl : public Client, public std::enable_shared_from_this<ClientImpl> {
public:
    ClientImpl(asio::any_io_executor ex, ClientOptions options, ClientEvents events, asio::ssl::context tls,
               std::string host, std::string port, std::string path, std::string host_header)
        : ex_(ex),
          opt_(std::move(options)),
          ev_(std::move(events)),
          tls_(std::move(tls)),
          host_(std::move(host)),
          port_(std::move(port)),
          path_(std::move(path)),
          host_header_(std::move(host_header)),
          resolver_(ex),
          retry_(ex),
          deadline_(ex),
          ping_(ex),
          backoff_(opt_.backoff_min) {}

    // Does nothing while a link exists. Called during a back-off it attempts at once; the retry
    // timer still pending then finds `link_` set and does nothing.
    void start() override {
        if (closed_ || link_) return;
        attempt();
    }

    bool send(const Id& to, std::span<const std::uint8_t> datagram) override {
        // Datagrams sent while the login is under way wait for it (a dial over a relay just joined).
        if (!link_ || datagram.empty() || datagram.size() > max_datagram) return false;
        // The limit counts the whole frame, 36 bytes more than the datagram. With the default
        // 4194304 bytes, 63 datagrams of 65536 bytes fit (63 * 65572 = 4131036) and a 64th would
        // make 4196608 and is dropped. Bytes already swapped into `out_` for writing no longer
        // count.
        if (data_frames_ >= opt_.max_queue_frames ||
            data_.size() + head_bytes + id_bytes + datagram.size() > opt_.max_queue_bytes) {
            return false;
        }
        std::string_view bytes(reinterpret_cast<const char*>(datagram.data()), datagram.size());
        append_addressed(data_, Type::send, to, bytes);
        data_frames_++;
        // The packets of one write pass come one by one: the write starts after all of them, as one.
        if (!pump_posted_) {
            // Set until the posted handler runs, so a burst of sends posts one pump rather than
            // one per datagram. The handler clears it before pumping, so a later send can post
            // again.
            pump_posted_ = true;
            asio::post(ex_, [self = shared_from_this()] {
                self->pump_posted_ = false;
                self->pump();
            });
        }
        return true;
    }

    // The retry timer needs its own cancel: drop_link() leaves it alone and returns early during a
    // back-off, when there is no link. `closed_` is set first, so a retry handler that is already
    // queued also does nothing.
    void close() override {
        closed_ = true;
        retry_.cancel();
        drop_link();
    }

    const std::string& url() const override { return opt_.url; }
    bool logged_in() const override { return logged_in_; }
    std::optional<asio::ip::tcp::endpoint> server() const override {
        // During a login the endpoint may already be stored in the link, but it is held back until
        // the welcome.
        return link_ && logged_in_ ? link_->server : std::nullopt;
    }

private:
    // One deadline covers resolve, connect, TLS, upgrade and login together, so a server that
    // stalls at any of these steps is given up after `login_limit`.
    void attempt() {
        auto link = std::make_shared<Link>(ex_, tls_);
        link_ = link;
        deadline_.expires_after(opt_.login_limit);
        // Cancelling a timer cannot recall a handler that is already queued with success, hence
        // the checks for the current link and for a finished login besides the error code.
        deadline_.async_wait([self = shared_from_this(), link](std::error_code ec) {
            if (!ec && self->link_ == link && !self->logged_in_)
                self->fail_void(link, "no login within the time limit");
        });
        resolver_.async_resolve(
            host_, port_,
            [self = shared_from_this(), link](std::error_code ec, asio::ip::tcp::resolver::results_type r) {
                // The link is compared before the error is looked at: a cancelled operation of a
                // dropped attempt also ends in an error, and that must not count as a failure of
                // the next attempt.
                if (self->link_ != link) return;
                if (ec) return self->fail_void(link, "cannot resolve: " + ec.message());
                asio::async_connect(link->stream.lowest_layer(), r,
                                    [self, link](std::error_code ec, const asio::ip::tcp::endpoint& at) {
                                        if (self->link_ != link) return;
                                        if (ec) return self->fail_void(link, "cannot connect: " + ec.message());
                                        link->server = at;
                                        self->handshake(link);
                                    });
            });
    }

    // Sets the name checks before the handshake starts, as they decide whether the certificate is
    // accepted.
    void handshake(const std::shared_ptr<Link>& link) {
        asio::error_code ignored;
        link->stream.lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
        SSL* ssl = link->stream.native_handle();
        unsigned char address[16];
        // An address literal is matched against the certificate's IP entries and sent without SNI,
        // which carries DNS names only. This works for IPv6 because make() has taken the brackets
        // off the host.
        if (inet_pton(AF_INET, host_.c_str(), address) == 1 || inet_pton(AF_INET6, host_.c_str(), address) == 1) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host_.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl, host_.c_str());
            // A wildcard must stand for a whole label: "*.example.com" can match, "w*.example.com"
            // cannot.
            SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            SSL_set1_host(ssl, host_.c_str());
        }
        link->stream.async_handshake(asio::ssl::stream_base::client,
                                     [self = shared_from_this(), link](std::error_code ec) {
                                         if (self->link_ != link) return;
                                         if (ec) return self->fail_void(link, "TLS: " + ec.message());
                                         // The upgrade request is the first control entry of a
                                         // link, and nothing is queued there before this point. A
                                         // pump() posted by an early send() therefore finds
                                         // nothing it may write while TLS is still being set up.
                                         self->control_.push_back(upgrade_request(self->path_, self->host_header_));
                                         self->pump();
                                         self->read(link);
                                     });
    }

    // Every completion ends the batch of datagrams it delivered unless more bytes wait on the link, whose read
    // comes next and ends it then.
    void read(const std::shared_ptr<Link>& link) {
        link->stream.async_read_some(
            asio::buffer(link->buffer), [self = shared_from_this(), link](std::error_code ec, std::size_t n) {
                // The link may have been dropped by another path, such as a failed write, after
                // datagrams were delivered; their batch is still ended here.
                if (self->link_ != link) return self->end_batch();
                if (ec) {
                    self->end_batch();
                    return self->fail_void(link, ec == asio::error::eof ? "closed by the relay" : ec.message());
                }
                // Any arrived bytes count as a sign of life, not only a PONG.
                self->last_heard_ = Clock::now();
                bool ok = self->take(link, std::string_view(link->buffer.data(), n));
                // The batch size is looked at once per read, after all whole frames of that read
                // are delivered, so a batch can go somewhat over `batch_bytes`. On a failure the
                // batch ends at once because no further read follows.
                if (!ok || self->batched_ >= self->opt_.batch_bytes || !waiting(*link)) self->end_batch();
                if (ok) self->read(link);
            });
    }

    // Looks in two places: bytes still in the kernel, and bytes that OpenSSL has already
    // decrypted, which the socket no longer reports. An error from the socket query counts as
    // nothing waiting there.
    static bool waiting(Link& link) {
        asio::error_code ec;
        auto kernel = link.stream.lowest_layer().available(ec);
        return (!ec && kernel > 0) || SSL_pending(link.stream.native_handle()) > 0;
    }

    void end_batch() {
        // Counting datagram bytes is enough to tell whether anything came, since read_addressed()
        // refuses an empty datagram. The count is cleared before the callback, so a batch is
        // reported once.
        if (batched_ == 0) return;
        batched_ = 0;
        if (!closed_ && ev_.received_batch) ev_.received_batch();
    }

    // Takes arrived bytes; false when the link failed on them.
    bool take(const std::shared_ptr<Link>& link, std::string_view bytes) {
        if (!link->upgraded) {
            link->head.append(bytes);
            auto end = head_end(link->head);
            if (!end) {
                if (link->head.size() > max_upgrade_head) return fail(link, "the relay's answer head is too long");
                return true;
            }
            auto checked = check_upgrade_response(std::string_view(link->head).substr(0, *end));
            if (!checked) return fail(link, checked.error());
            link->upgraded = true;
            // Frames may arrive in the same read as the end of the head. What follows the blank
            // line goes to the reader; otherwise the challenge could be lost.
            link->reader.feed(std::string_view(link->head).substr(*end));
            link->head = std::string();
        } else {
            link->reader.feed(bytes);
        }
        // Loops because one read can complete several frames. Each view stays valid through
        // on_frame(), which neither feeds the reader nor takes the next frame from it.
        for (;;) {
            auto frame = link->reader.next_view();
            if (!frame) return fail(link, frame.error());
            if (!*frame) return true;
            if (!on_frame(link, **frame)) return false;
        }
    }

    // Returns whether take() may go on with this link. The order on a link is challenge, then
    // welcome, then datagrams; a frame out of that order fails the link.
    bool on_frame(const std::shared_ptr<Link>& link, const FrameView& frame) {
        switch (frame.type) {
            case Type::challenge: {
                // The nonce is signed at most once per link.
                if (challenged_) return fail(link, "a second challenge");
                auto nonce = read_challenge(frame.payload);
                if (!nonce) return fail(link, nonce.error());
                challenged_ = true;
                control_.push_back(encode(Type::login, login_payload(opt_.id, opt_.sign(*nonce))));
                pump();
                return true;
            }
            case Type::welcome: {
                if (!challenged_ || logged_in_) return fail(link, "an unexpected welcome");
                // Set before the state callback, so a receiver that asks logged_in() or server()
                // from there gets the new state.
                logged_in_ = true;
                // The back-off starts over at the welcome rather than at the connect, so a relay
                // that accepts connections but never completes a login still meets growing waits.
                backoff_ = opt_.backoff_min;
                deadline_.cancel();
                arm_ping(link);
                if (log()->should_log(spdlog::level::info)) {
                    log()->info("zelk: logged in at relay {} (seen as {})", opt_.url, frame.payload);
                }
                if (ev_.state) ev_.state(true);
                // Sends the datagrams that were queued while the login was under way; nothing else
                // would start that write.
                pump();
                return true;
            }
            case Type::recv: {
                if (!logged_in_) return fail(link, "a datagram before the welcome");
                auto addressed = read_addressed(frame.payload);
                if (!addressed) return fail(link, addressed.error());
                batched_ += addressed->datagram.size();
                if (ev_.received) {
                    ev_.received(addressed->id,
                                 std::span(reinterpret_cast<const std::uint8_t*>(addressed->datagram.data()),
                                           addressed->datagram.size()));
                }
                // The receiver may have called close() from its callback, which leaves no current
                // link, and the remaining frames are then not delivered.
                return link_ == link;
            }
            case Type::gone: return true;  // the peer is not there (yet): QUIC gives up or tries another path
            case Type::ping:
                if (frame.payload.size() != ping_bytes) return fail(link, "a ping of the wrong size");
                control_.push_back(encode(Type::pong, frame.payload));
                pump();
                return true;
            // Needs no work, as read() has already noted the time; the 8 bytes are not compared
            // with those sent.
            case Type::pong: return true;
            case Type::error: return fail(link, "the relay said: " + std::string(frame.payload.substr(0, 200)));
            default: return fail(link, "an unexpected frame");
        }
    }

    // One shot that arms itself again after each PING; first called at the welcome, so there are
    // no pings during a login.
    void arm_ping(const std::shared_ptr<Link>& link) {
        ping_.expires_after(opt_.ping_every);
        ping_.async_wait([self = shared_from_this(), link](std::error_code ec) {
            if (ec || self->link_ != link) return;
            // Silence is noticed only when this timer fires. With the defaults of 15 s and 45 s, a
            // dead link is dropped about 45 to 60 s after its last byte.
            if (Clock::now() - self->last_heard_ > self->opt_.silence) return self->fail_void(link, "relay silent");
            std::string bytes(ping_bytes, '\0');
            randombytes_buf(bytes.data(), bytes.size());
            self->control_.push_back(encode(Type::ping, bytes));
            self->pump();
            self->arm_ping(link);
        });
    }

    // Writes what waits: control frames first, datagrams once logged in, each kind in one write; one write at a time.
    void pump() {
        // async_write does not copy its bytes, so `out_` must stay untouched until the completion
        // handler runs. `writing_` guards that, and the completion calls pump() again for whatever
        // gathered meanwhile.
        if (writing_ || !link_) return;
        auto link = link_;
        out_.clear();
        if (!control_.empty()) {
            for (auto& frame : control_) out_ += frame;
            control_.clear();
        } else if (logged_in_ && !data_.empty()) {
            // The swap hands the whole queue to the write without copying and leaves `data_` with
            // the emptied buffer to fill.
            std::swap(out_, data_);
            data_frames_ = 0;
        } else {
            return;
        }
        writing_ = true;
        asio::async_write(link->stream, asio::buffer(out_),
                          [self = shared_from_this(), link](std::error_code ec, std::size_t) {
                              // Cleared even for a dropped link: drop_link() leaves the flag set
                              // because the old write may still be using `out_`, and until this
                              // runs no new link can write.
                              self->writing_ = false;
                              if (self->link_ != link) return;
                              if (ec) return self->fail_void(link, ec.message());
                              self->pump();
                          });
    }

    void fail_void(const std::shared_ptr<Link>& link, const std::string& reason) { fail(link, reason); }

    // Drops the link and schedules the next attempt; always false, for `return fail(...)` in the readers.
    bool fail(const std::shared_ptr<Link>& link, const std::string& reason) {
        if (link_ != link) return false;
        // Read before drop_link(), which clears the flag; it decides whether the loss is reported
        // as an event.
        bool was = logged_in_;
        drop_link();
        if (closed_) return false;
        auto jitter =
            std::chrono::milliseconds(randombytes_uniform(static_cast<std::uint32_t>(backoff_.count() / 4 + 1)));
        auto wait = backoff_ + jitter;
        backoff_ = std::min(backoff_ * 2, opt_.backoff_max);
        if (log()->should_log(spdlog::level::debug)) {
            log()->debug("zelk: relay {}: {}; trying again in {} ms", opt_.url, reason, wait.count());
        } else if (was && log()->should_log(spdlog::level::info)) {
            log()->info("zelk: lost relay {}: {}", opt_.url, reason);
        }
        retry_.expires_after(wait);
        retry_.async_wait([self = shared_from_this()](std::error_code ec) {
            if (!ec && !self->closed_ && !self->link_) self->attempt();
        });
        // Called last, when the retry is already armed, so that a receiver calling close() from
        // here cancels it. Failures before a welcome raise no event.
        if (was && ev_.state) ev_.state(false);
        return false;
    }

    // Undoes what belongs to one link but is kept in the client, so the next attempt starts clean.
    // Closing the socket makes its pending operations complete with an error, and their handlers
    // see that `link_` has changed. Queued datagrams are dropped rather than carried over to the
    // next link.
    void drop_link() {
        if (!link_) return;
        asio::error_code ignored;
        link_->stream.lowest_layer().close(ignored);
        link_.reset();
        logged_in_ = false;
        challenged_ = false;
        deadline_.cancel();
        ping_.cancel();
        resolver_.cancel();
        control_.clear();
        data_.clear();
        data_frames_ = 0;
    }

    asio::any_io_executor ex_;
    ClientOptions opt_;
    ClientEvents ev_;
    asio::ssl::context tls_;
    std::string host_, port_, path_, host_header_;
    asio::ip::tcp::resolver resolver_;
    asio::steady_timer retry_, deadline_, ping_;
    // Must be declared after `opt_`: the constructor reads its first value from there, and members
    // are initialised in the order of declaration.
    std::chrono::milliseconds backoff_;
    // The current attempt or live link; null before start(), during a back-off and after close().
    std::shared_ptr<Link> link_;
    bool closed_ = false;
    bool challenged_ = false;
    bool logged_in_ = false;
    bool writing_ = false;
    bool pump_posted_ = false;
    std::deque<std::string> control_;
    std::string data_;  // SEND frames back to back, data_frames_ of them
    std::size_t data_frames_ = 0;
    std::string out_;          // the write under way
    std::size_t batched_ = 0;  // datagram bytes received since the last received_batch
    // Not reset per attempt; the read that brings the welcome renews it before the first silence
    // check.
    Clock::time_point last_heard_ = Clock::now();
};

}  // namespace

// Checks the URL and builds the TLS context but opens no connection; that waits for start(). Later
// network failures are retried rather than returned.
common::Result<std::shared_ptr<Client>> Client::make(asio::any_io_executor executor, ClientOptions options,
                                                     ClientEvents events) {
    auto parsed = url::parse(options.url);
    if (!parsed) return std::move(parsed).failure();
    auto path = parsed->pathname();
    // The final slash matters because upgrade_request() appends "relay" to the path: "/a/" becomes
    // "/a/relay".
    if (parsed->scheme() != "https" || path.empty() || path.back() != '/' || parsed->hostname().empty()) {
        return common::fail("relay URL must be https and end in /");
    }
    auto host = parsed->hostname();
    // A literal such as "[::1]" becomes "::1", the form that the resolver and inet_pton take.
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    auto port = parsed->port().empty() ? std::string("443") : parsed->port();

    asio::ssl::context tls(asio::ssl::context::tls_client);
    SSL_CTX* context = tls.native_handle();
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
    // Verification is set on the context, and each link's stream is created from it, so these
    // settings must be in place before the first attempt.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // A failure here is not fatal: peer verification stays on. The error queue is cleared because
    // OpenSSL keeps it per thread, and a leftover entry could be taken for the error of a later
    // TLS call.
    if (SSL_CTX_set_default_verify_paths(context) != 1) ERR_clear_error();
    if (!options.extra_ca_file.empty() &&
        !common::add_ca_file(SSL_CTX_get_cert_store(context), options.extra_ca_file)) {
        return common::fail("cannot read the CA file " + options.extra_ca_file.string());
    }
    auto host_header = parsed->host();
    return std::shared_ptr<Client>(std::make_shared<ClientImpl>(executor, std::move(options), std::move(events),
                                                                std::move(tls), std::move(host), std::move(port),
                                                                std::move(path), std::move(host_header)));
}

}  // namespace zelk::relay
