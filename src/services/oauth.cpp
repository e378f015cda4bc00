// oauth.cpp — binding the loopback pair, the registry, one authorization's wait, and the token POST.
//
// An authorization is a Wait on a strand of its own: one Listener per loopback listener, each serving one
// connection at a time (accept, a loopback check, reads of at most 1,024 bytes with a fresh time limit each, an
// answer), the deadline and the cancel watcher. The first of answer, cancel, deadline and "every listener ended"
// decides; `finish` then closes every acceptor, socket and timer, so the handlers still queued see the wait decided
// and do nothing. The Wait holds itself alive only through those handlers and the cancel watcher, which `finish`
// lets go. The answer page is written and the sending side shut before the target is handed on, so the browser has
// the whole page before the listener closes.
#include "services/oauth.h"

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/runtime.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <array>
#include <cstring>

namespace oauth {
namespace {

using Strand = asio::strand<asio::io_context::executor_type>;
using asio::ip::tcp;

// The number of port pairs `bind_loopback` tries before it gives up.
constexpr int attempts = 5;
// Shared by the deadline and the cancel watcher, so the caller gets the same text for a time-out
// as for a cancel.
constexpr const char* cancelled_text = "cancelled";

const auto& log() {
    static auto logger = logging::target("tolvo_desktop_lib::oauth");
    return logger;
}

// RFC 4122 version 4, lower-case, from libsodium's random bytes.
std::string uuid_v4() {
    std::array<unsigned char, 16> b{};
    randombytes_buf(b.data(), b.size());
    // The upper half of byte 6 becomes 4, the version: 0xab turns into 0x4b. The top two bits of
    // byte 8 become binary 10, the variant: 0xff turns into 0xbf and 0x00 into 0x80.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // A dash goes before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits,
        // 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0f];
    }
    return out;
}

// The rows of the table below are picked by the numeric value of locale::Language, so their order
// must follow that enumeration. A new language needs its row at the same position.
struct PageText {
    const char* title;
    const char* text;
};

// clang-format off
constexpr PageText page_texts[] = {
    {"Signed in", "You can close this tab and go back to Tolvo."},
    {"Angemeldet", "Du kannst diesen Tab schließen und zu Tolvo zurückkehren."},
    {"Sesión iniciada", "Puedes cerrar esta pestaña y volver a Tolvo."},
    {"Connecté", "Vous pouvez fermer cet onglet et revenir à Tolvo."},
    {"Accesso eseguito", "Puoi chiudere questa scheda e tornare a Tolvo."},
    {"Logget på", "Du kan lukke denne fanen og gå tilbake til Tolvo."},
    {"Aangemeld", "Je kunt dit tabblad sluiten en teruggaan naar Tolvo."},
    {"Zalogowano", "Możesz zamknąć tę kartę i wrócić do Tolvo."},
};
// clang-format on

}  // namespace

Result<url::Url> allowed_url(std::string_view text) {
    auto parsed = TRY(url::parse(text));
    if (parsed.scheme() == "https") return parsed;
    if (parsed.scheme() == "http") {
        auto host = parsed.hostname();
        if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return parsed;
    }
    return common::fail("only https URLs are allowed");
}

std::string os_error(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// Gives either a listening descriptor or the errno of the step that failed. The number matters to
// `bind_loopback`, which treats a missing IPv6 differently from a port in use.
Bound bind_listener(int family, std::uint16_t port) {
    Bound out;
    // Close-on-exec keeps the listener out of programs started later, and non-blocking mode suits
    // the asio acceptor that takes the descriptor over in `Wait::start`.
    common::Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return {common::Fd(), errno};
    int rc = 0;
    if (family == AF_INET6) {
        int only = 1;
        // Limits the socket to IPv6, so it does not compete with the IPv4 listener that already
        // holds the same port number.
        if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) return {common::Fd(), errno};
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(port);
        rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    // errno is copied into the result before `fd` is destroyed on return; closing the descriptor
    // first could overwrite it.
    if (rc != 0 || ::listen(fd.get(), SOMAXCONN) != 0) return {common::Fd(), errno};
    out.fd = std::move(fd);
    return out;
}

Result<Listeners> bind_loopback(const Binder& binder) {
    std::string last_error;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // Port 0 lets the kernel choose. A failure here ends the search at once, since another
        // attempt would ask for the same thing; just the IPv6 step is retried.
        Bound v4 = binder(AF_INET, 0);
        if (!v4.fd) return common::fail(os_error(v4.error));
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::getsockname(v4.fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            return common::fail(os_error(errno));
        }
        const std::uint16_t port = ntohs(local.sin_port);
        Bound v6 = binder(AF_INET6, port);
        Listeners out;
        out.port = port;
        out.fds.push_back(std::move(v4.fd));
        if (v6.fd) {
            out.fds.push_back(std::move(v6.fd));
            return out;
        }
        // No ::1 on this machine, or no IPv6 at all: the IPv4 listener serves alone.
        if (v6.error == EADDRNOTAVAIL || v6.error == EAFNOSUPPORT) return out;
        // The IPv4 listener now belongs to `out` and closes at the end of this pass, so the next
        // attempt starts from a new pair. The last error is kept for the final message.
        last_error = os_error(v6.error);
    }
    return common::fail("no free loopback port (" + last_error + ")");
}

// Three outcomes: not ended asks for another read, ended without a target means the connection is
// to be closed unanswered, and ended with a target is a request to answer. A head of exactly
// `max_head` bytes is still accepted; one byte more ends it.
HeadRead add_read(std::string& head, std::string_view bytes) {
    if (head.size() + bytes.size() > max_head) return {true, std::nullopt};
    // Only the end can hold a new empty line: its first bytes may lie in the read before.
    const std::size_t from = head.size() < 3 ? 0 : head.size() - 3;
    head.append(bytes);
    // With 20 bytes held that end in "\r\n\r" and a new read of "\n", the search starts at 17 and
    // finds the ending across the two reads.
    if (head.find("\r\n\r\n", from) == std::string::npos) return {};
    return {true, request_target(head)};
}

std::optional<std::string> request_target(std::string_view head) {
    // Invalid UTF-8 is replaced first, because the target ends up in a JSON answer. The views
    // below point into this local string, so the result is returned as a copy.
    std::string text = common::utf8_lossy(head);
    std::string_view line = text;
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto space = line.find(' ');
    // The method must be exactly "GET". From "GET /?code=a HTTP/1.1" the target is "/?code=a"; a
    // line without a version is accepted too, since a missing second space takes the rest of the
    // line.
    if (space == std::string_view::npos || line.substr(0, space) != "GET") return std::nullopt;
    auto rest = line.substr(space + 1);
    auto target = rest.substr(0, rest.find(' '));
    // The leading slash is required because `finish` appends the target straight after the port
    // number.
    if (target.empty() || target.front() != '/') return std::nullopt;
    return std::string(target);
}

// Looks for a parameter whose name is exactly code or error, at any place in the query:
// "/?state=x&code=1" is an answer, "/?xcode=1" and "/favicon.ico" are not. An empty value, as in
// "/?code=", still counts.
bool is_answer(std::string_view target) {
    auto mark = target.find('?');
    if (mark == std::string_view::npos) return false;
    auto query = target.substr(mark + 1);
    for (;;) {
        auto amp = query.find('&');
        auto piece = query.substr(0, amp);
        if (piece.starts_with("code=") || piece.starts_with("error=")) return true;
        if (amp == std::string_view::npos) return false;
        query.remove_prefix(amp + 1);
    }
}

// The page is made of fixed text and the language tag; nothing from the request goes into it, so
// no escaping is done here.
std::string answer_page(locale::Language language) {
    const auto& texts = page_texts[static_cast<std::size_t>(language)];
    std::string page = "<!doctype html><html lang=\"";
    page += locale::tag(language);
    page +=
        "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>";
    page += texts.title;
    page +=
        "</title><style>body{margin:0;min-height:100vh;display:grid;place-items:center;font:16px/1.5 "
        "system-ui,sans-serif;color:#1f2937;background:#f8fafc}@media (prefers-color-scheme:dark){body{color:#e5e7eb;"
        "background:#0f172a}}main{text-align:center;padding:24px}h1{font-size:22px;margin:0 0 8px}</style></head>"
        "<body><main><h1>";
    page += texts.title;
    page += "</h1><p>";
    page += texts.text;
    page += "</p></main></body></html>";
    return page;
}

std::string response(std::string_view status, std::string_view body) {
    std::string out = "HTTP/1.1 ";
    out += status;
    out += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
    // Counts bytes, not characters, which matters for texts such as "schließen". An empty body
    // gives 0, as the 404 uses it.
    out += std::to_string(body.size());
    out += "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

std::vector<common::Fd> Session::take_listeners() {
    std::lock_guard hold(mutex_);
    // Leaves the list empty under the mutex, so of two concurrent callers one gets the descriptors
    // and the other an empty list, which `authorize` reports as a sign-in that already ran.
    return std::exchange(listeners_, {});
}

void Session::cancel() {
    std::function<void()> wake;
    {
        std::lock_guard hold(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        // The watcher is moved out under the mutex and posted after it is released, so it runs
        // once and never under this lock. With no watcher yet, the flag alone is kept and `watch`
        // acts on it.
        wake = std::move(watcher_);
    }
    if (wake) asio::post(platform::runtime::io(), std::move(wake));
}

bool Session::cancelled() const {
    std::lock_guard hold(mutex_);
    return cancelled_;
}

void Session::watch(std::function<void()> wake) {
    {
        std::lock_guard hold(mutex_);
        if (!cancelled_) {
            watcher_ = std::move(wake);
            return;
        }
    }
    // The cancel came before the watcher: it is posted at once instead of stored, so a cancel made
    // while the browser was still opening is not lost.
    asio::post(platform::runtime::io(), std::move(wake));
}

void Session::unwatch() {
    // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
    // released first and the watcher goes after it.
    std::function<void()> gone;
    std::lock_guard hold(mutex_);
    // Destroyed once the mutex is free: the watcher may hold the last reference to what holds this session.
    gone = std::move(watcher_);
}

namespace {

// One authorization's wait, from the browser's start to its one answer. Everything runs on `strand`.
struct Wait : std::enable_shared_from_this<Wait> {
    // Kept behind a unique_ptr because its handlers hold a plain reference to it: the address must
    // stay the same while the vector grows. The handlers' shared pointer to the Wait keeps the
    // Listener alive as well.
    struct Listener {
        explicit Listener(const Strand& s) : acceptor(s), socket(s), timer(s) {}
        tcp::acceptor acceptor;
        tcp::socket socket;
        asio::steady_timer timer;
        std::string head;
        std::array<char, read_size> buffer{};
        // Holds the response for as long as the asynchronous write runs, because the asio buffer
        // points to this string without copying it.
        std::string reply;
        std::uint64_t turn = 0;  // counts reads and connections, so a late time-out cannot close a later one
        bool open = true;        // the listener task runs
    };

    explicit Wait(Strand s) : strand(std::move(s)), deadline(strand) {}

    Strand strand;
    asio::steady_timer deadline;
    std::vector<std::unique_ptr<Listener>> listeners;
    std::shared_ptr<OAuthSessions> sessions;
    std::shared_ptr<Session> session;
    std::string id;
    std::chrono::milliseconds read_wait{};
    Focus focus;
    Answered answered;
    // Read and written on the strand once the wait runs, so it needs no lock. Each handler checks
    // it, or leaves the check to `finish`, before it acts.
    bool decided = false;

    void start(std::vector<common::Fd> fds, std::chrono::milliseconds answer_wait);
    void accept(Listener& l);
    void read(Listener& l);
    void served(Listener& l, std::optional<std::string> target);
    void close_connection(Listener& l);
    void listener_ended(Listener& l);
    void finish(Result<std::string> target);
};

void Wait::start(std::vector<common::Fd> fds, std::chrono::milliseconds answer_wait) {
    auto self = shared_from_this();
    deadline.expires_after(answer_wait);
    deadline.async_wait([self](asio::error_code error) {
        // Cancelling the timer runs this handler with an error, so only a real expiry ends the
        // wait.
        if (!error) self->finish(common::fail(cancelled_text));
    });
    // The watcher is called on the run time, not on the strand, so it posts again to reach the
    // strand. If the cancel already happened, `finish` still runs after `start` has returned, when
    // the listeners are set up.
    session->watch([self] { asio::post(self->strand, [self] { self->finish(common::fail(cancelled_text)); }); });
    for (auto& fd : fds) {
        auto l = std::make_unique<Listener>(strand);
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length);
        asio::error_code error;
        // The acceptor does not work out the address family by itself, so it is read from the
        // bound address and handed over with the descriptor.
        l->acceptor.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.get(), error);
        if (error) continue;  // the descriptor stays with `fd` and closes with it
        // Ownership passes to the acceptor once the assignment has succeeded; without the release
        // the same descriptor would be closed twice.
        fd.release();
        listeners.push_back(std::move(l));
    }
    if (listeners.empty()) return finish(common::fail("the sign-in ended without an answer"));
    for (auto& l : listeners) accept(*l);
}

void Wait::accept(Listener& l) {
    auto self = shared_from_this();
    l.acceptor.async_accept(l.socket, [self, &l](asio::error_code error) {
        if (self->decided) return;
        if (error) return self->listener_ended(l);
        asio::error_code ignored;
        auto peer = l.socket.remote_endpoint(ignored);
        // A peer that left before its address could be read is treated like one from outside the
        // loopback range: closed without an answer, and the listener goes on.
        if (ignored || !peer.address().is_loopback()) {
            self->close_connection(l);
            // The socket must be closed before it is used for the next accept, because asio
            // refuses to accept into an open one.
            return self->accept(l);
        }
        // The Listener is used again for every connection, so bytes of an earlier request must not
        // run into this one.
        l.head.clear();
        self->read(l);
    });
}

void Wait::read(Listener& l) {
    auto self = shared_from_this();
    l.timer.expires_after(read_wait);
    // A cancelled timer may already have its handler queued without an error. If the first read
    // was turn 1 and the next began turn 2, the late handler holds 1, sees 2 and leaves the newer
    // read alone.
    l.timer.async_wait([self, &l, turn = ++l.turn](asio::error_code error) {
        // A read that outlived its time: closing the socket ends it with an error.
        if (error || self->decided || turn != l.turn) return;
        asio::error_code ignored;
        l.socket.close(ignored);
    });
    l.socket.async_read_some(asio::buffer(l.buffer), [self, &l](asio::error_code error, std::size_t n) {
        if (self->decided) return;
        l.timer.cancel();
        // The end of the stream, a failed read and a time-out that closed the socket all lead
        // here: no answer is sent and the listener accepts again.
        if (error || n == 0) return self->served(l, std::nullopt);
        auto step = add_read(l.head, std::string_view(l.buffer.data(), n));
        if (!step.ended) return self->read(l);
        if (!step.target) return self->served(l, std::nullopt);
        self->served(l, std::move(step.target));
    });
}

// The connection's request is known (or known to be none): close it unanswered, answer it with a 404, or answer
// it with the page and hand its target on.
void Wait::served(Listener& l, std::optional<std::string> target) {
    if (!target) {
        close_connection(l);
        return accept(l);
    }
    const bool answer = is_answer(*target);
    // Requests such as one for a page icon get an empty 404 and do not end the sign-in; the wait
    // goes on for one that carries a code or an error.
    l.reply = answer ? response("200 OK", answer_page(locale::effective())) : response("404 Not Found", "");
    auto self = shared_from_this();
    // The write's error is ignored: a browser that went away before it had the page has still
    // delivered its target, and the sign-in completes with it.
    asio::async_write(l.socket, asio::buffer(l.reply),
                      [self, &l, answer, target = std::move(*target)](asio::error_code, std::size_t) mutable {
                          if (self->decided) return;
                          asio::error_code ignored;
                          l.socket.shutdown(tcp::socket::shutdown_send, ignored);
                          if (answer) return self->finish(std::move(target));
                          self->close_connection(l);
                          self->accept(l);
                      });
}

void Wait::close_connection(Listener& l) {
    // Makes any time-out handler still queued for this connection out of date, so it cannot close
    // the next connection on the same socket object.
    ++l.turn;
    asio::error_code ignored;
    l.socket.close(ignored);
    l.timer.cancel();
}

void Wait::listener_ended(Listener& l) {
    close_connection(l);
    asio::error_code ignored;
    l.acceptor.close(ignored);
    l.open = false;
    for (const auto& other : listeners) {
        // While another listener runs the wait goes on; with IPv4 and IPv6 both present, the
        // second one to end decides.
        if (other->open) return;
    }
    finish(common::fail("the sign-in ended without an answer"));
}

void Wait::finish(Result<std::string> target) {
    // Several causes may be queued at the same time; the strand runs them one by one, and the
    // first one through here gives the single answer.
    if (decided) return;
    decided = true;
    deadline.cancel();
    for (auto& l : listeners) {
        asio::error_code ignored;
        l->acceptor.close(ignored);
        close_connection(*l);
    }
    // The watcher holds this Wait, and the Wait holds the session: a cycle that would keep both
    // alive if the watcher stayed.
    session->unwatch();
    sessions->remove(id);
    if (!target) {
        log()->debug("sign-in {} ended: {}", id, target.error());
        return answered(std::move(target).failure());
    }
    log()->debug("sign-in {} answered", id);
    common::json::Value answer = common::json::Value::object();
    answer["callbackUrl"] = "http://localhost:" + std::to_string(session->port()) + *target;
    auto done = [answered = std::move(answered), answer = std::move(answer)] { answered(ipc::json(answer)); };
    // Success is reported through `focus` when there is one, which receives the answer as a
    // continuation. A failed sign-in returns above and does not call it.
    if (!focus) return done();
    focus(std::move(done));
}

// One token POST from its head to its body.
struct Post {
    std::mutex mutex;
    std::shared_ptr<http::Exchange> exchange;
    Answered answered;

    // Empties the field and hands the exchange out, so the caller drops it after the mutex is
    // free. `current` leaves it in place for the body that is still to be read.
    std::shared_ptr<http::Exchange> take() {
        std::lock_guard hold(mutex);
        return std::move(exchange);
    }
    std::shared_ptr<http::Exchange> current() {
        std::lock_guard hold(mutex);
        return exchange;
    }
};

}  // namespace

Result<ipc::Answer> OAuthSessions::prepare() {
    auto bound = TRY(bind_loopback(settings_.binder));
    // The port and the count are read before the descriptors are moved into the session; the log
    // line below needs the count after that.
    const std::uint16_t port = bound.port;
    const std::size_t count = bound.fds.size();
    std::string id = uuid_v4();
    auto session = std::make_shared<Session>(std::move(bound.fds), port);
    {
        std::lock_guard hold(mutex_);
        sessions_[id] = std::move(session);
    }
    log()->debug("sign-in {} prepared on port {} ({} listeners)", id, port, count);
    common::json::Value answer = common::json::Value::object();
    answer["id"] = id;
    answer["redirectUri"] = "http://localhost:" + std::to_string(port);
    return ipc::json(answer);
}

void OAuthSessions::authorize(const std::string& id, const std::string& url, Focus focus, Answered answered) {
    // The link and the id are checked before the listeners are taken, so a refused link leaves the
    // sign-in ready for another try.
    if (auto allowed = allowed_url(url); !allowed) return answered(std::move(allowed).failure());
    auto found = get(id);
    if (!found) return answered(std::move(found).failure());
    auto session = *found;
    auto fds = session->take_listeners();
    if (fds.empty()) return answered(common::fail("this sign-in already ran"));

    auto wait = std::make_shared<Wait>(asio::make_strand(platform::runtime::io()));
    wait->sessions = shared_from_this();
    wait->session = session;
    wait->id = id;
    wait->read_wait = settings_.read_wait;
    wait->focus = std::move(focus);
    wait->answered = std::move(answered);
    // Shared between the blocking task and the handler on the strand. The sockets already listen
    // while the browser opens, so a connection that arrives early waits in the kernel's queue
    // until `start` accepts it.
    auto held = std::make_shared<std::vector<common::Fd>>(std::move(fds));
    // Opening a link can take a while, so it runs on a blocking thread; its result goes back to
    // the strand, where the Wait's state may be touched.
    platform::runtime::spawn_blocking([wait, held, url, open = settings_.open_link, limit = settings_.answer_wait] {
        Result<void> opened =
            open ? open(url) : common::fail("no app is registered for this link; is the client installed?");
        asio::post(wait->strand, [wait, held, opened = std::move(opened), limit]() mutable {
            if (!opened) {
                // `start` has not run, so there is no timer, acceptor or watcher to take down.
                // Setting the flag, forgetting the session and closing the listeners replaces
                // `finish` here.
                wait->decided = true;
                wait->sessions->remove(wait->id);
                held->clear();
                log()->debug("sign-in {}: the browser did not open", wait->id);
                return wait->answered(common::fail("the browser did not open: " + opened.error()));
            }
            wait->start(std::move(*held), limit);
        });
    });
}

void OAuthSessions::cancel(const std::string& id) {
    // An unknown or finished id is ignored. For a sign-in that was prepared but not started,
    // removing the session drops its listeners and so frees the port; a running one is ended
    // through its watcher.
    if (auto session = remove(id)) session->cancel();
}

void OAuthSessions::post(const std::string& url, std::string form, Answered answered) {
    auto allowed = allowed_url(url);
    if (!allowed) return answered(std::move(allowed).failure());
    auto made = client();
    if (!made) return answered(std::move(made).failure());

    http::Request request;
    auto href = allowed->href();
    request.url = href.substr(0, href.find('#'));
    request.method = "POST";
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    request.body = std::move(form);
    auto post = std::make_shared<Post>();
    post->answered = std::move(answered);
    auto exchange = (*made)->prepare(std::move(request), [post](Result<http::Head> head) {
        if (!head) {
            post->take().reset();
            return post->answered(common::fail(head.error()));
        }
        auto exchange = post->current();
        if (!exchange) return;
        // The status is copied because the head is gone by the time the body is complete.
        exchange->read_all([post, status = head->status](Result<std::string> body) {
            post->take().reset();
            if (!body) return post->answered(common::fail(body.error()));
            common::json::Value answer = common::json::Value::object();
            // A status such as 400 is not a failure here: it is handed on together with the body.
            // Failures are a refused address, a client that could not be made, and errors while
            // the head or body was read.
            answer["status"] = status;
            answer["body"] = common::utf8_lossy(*body);
            post->answered(ipc::json(answer));
        });
    });
    {
        std::lock_guard hold(post->mutex);
        // Stored before `send`, because the head handler finds the exchange through this field and
        // would return without an answer if it were empty.
        post->exchange = exchange;
    }
    exchange->send();
}

Result<std::shared_ptr<Session>> OAuthSessions::get(const std::string& id) const {
    std::lock_guard hold(mutex_);
    auto found = sessions_.find(id);
    if (found == sessions_.end()) return common::fail("unknown sign-in");
    // Hands out a shared pointer, so the session stays valid for the caller even if another thread
    // removes it right after the lock is released.
    return found->second;
}

// The lookup and the removal happen under one lock, so when a cancel and the end of the wait meet,
// one gets the session and the other a null pointer.
std::shared_ptr<Session> OAuthSessions::remove(const std::string& id) {
    std::lock_guard hold(mutex_);
    auto found = sessions_.find(id);
    if (found == sessions_.end()) return nullptr;
    auto session = std::move(found->second);
    sessions_.erase(found);
    return session;
}

Result<std::shared_ptr<http::Client>> OAuthSessions::client() {
    // The result is stored whether it succeeded or not, so a failure to make the client is
    // returned to every later token request without another try.
    std::call_once(made_, [this] { client_ = http::Client::make(settings_.http); });
    return *client_;
}

std::size_t OAuthSessions::size() const {
    std::lock_guard hold(mutex_);
    return sessions_.size();
}

}  // namespace oauth
