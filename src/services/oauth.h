// oauth.h — OAuth sign-in in the system browser: loopback listeners, the browser's redirect, the token POST.
//
// The page prepares a sign-in (`oauth_prepare`): two listeners on one port, 127.0.0.1 and ::1, so that a redirect
// to "http://localhost:<port>" reaches the shell whichever address the browser tries first (RFC 8252). Nothing
// accepts on them until the page authorizes (`oauth_authorize`): the shell opens the provider's URL in the default
// browser and serves the listeners until a request whose query carries "code=" or "error=" arrives, answers it with
// a small page in the user's language and hands the request target to the page, byte for byte. The page's PKCE
// verifier and `state` stay the page's; the shell adds no OAuth logic. `oauth_post` sends the token requests that
// follow, form-encoded, through one HTTP client of its own.
//
// OAuthSessions holds the prepared sign-ins by id (a random UUID v4) under one mutex, held for one look-up,
// insertion or removal only. A Session's listener list has its own lock, held only to take the list out: the first
// authorization takes it, so a session is served at most once. The cancel flag only goes from false to true and
// wakes its one watcher on the run time. One authorization runs on one strand: its listeners, its connections, its
// timers and its cancel watcher all decide there, and whichever ends the wait first closes every listener, so
// nothing of the session accepts a connection once the command has answered.
//
// The authorization code, the callback's query, the form and the token body are secrets: nothing here logs them.
// Commands run on the run time; `cancel` runs on the main thread and only flips a flag. Made only as a shared object.
#pragma once

#include "common/fd.h"
#include "common/result.h"
#include "common/url.h"
#include "ipc/answer.h"
#include "platform/locale.h"
#include "services/http.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace oauth {

using Answered = std::function<void(Result<ipc::Answer>)>;

inline constexpr std::size_t read_size = 1024;
inline constexpr std::size_t max_head = 16384;

// https to any host, or http to localhost, 127.0.0.1 or [::1]: the parsed URL, the parser's text, or "only https
// URLs are allowed".
Result<url::Url> allowed_url(std::string_view text);

// A listening socket, or the errno of the call that failed.
struct Bound {
    common::Fd fd;
    int error = 0;
};
// Binds a listening TCP socket on the loopback address of `family` (AF_INET or AF_INET6, the latter IPv6 only) and
// `port` (0: the system picks one).
using Binder = std::function<Bound(int family, std::uint16_t port)>;
Bound bind_listener(int family, std::uint16_t port);

struct Listeners {
    std::vector<common::Fd> fds;  // the IPv4 listener, then the IPv6 one when ::1 could be bound
    std::uint16_t port = 0;
};
// 127.0.0.1 on a free port, then ::1 on the same port. ::1 missing on this machine (EADDRNOTAVAIL, or no IPv6 at
// all: EAFNOSUPPORT) leaves the IPv4 listener alone; any other ::1 failure closes it and tries a new port, five times
// at most, then fails with "no free loopback port ({})". A failing IPv4 bind or port query fails at once with the
// system's text.
Result<Listeners> bind_loopback(const Binder& binder = bind_listener);

// An errno as the page reads it: "Address already in use (os error 98)".
std::string os_error(int error);

// Adds one read to the request head. Gives nothing while the head has no empty line yet; the target once it has
// one (or none: not a GET of a target beginning "/"); none, too, for a read that would take the head beyond
// `max_head` bytes.
struct HeadRead {
    bool ended = false;
    std::optional<std::string> target;
};
HeadRead add_read(std::string& head, std::string_view bytes);
// The target of the first line of a whole head, decoded leniently: "GET" exactly and a target beginning "/".
std::optional<std::string> request_target(std::string_view head);
// Some "&" piece of the target's query begins with "code=" or "error="; nothing is decoded.
bool is_answer(std::string_view target);
// The sign-in result page.
std::string answer_page(locale::Language language);
// One whole HTTP/1.1 answer: status line, the five headers, the body.
std::string response(std::string_view status, std::string_view body);

class Session {
public:
    Session(std::vector<common::Fd> listeners, std::uint16_t port) : listeners_(std::move(listeners)), port_(port) {}

    std::uint16_t port() const { return port_; }
    // The whole list, leaving it empty.
    std::vector<common::Fd> take_listeners();
    // Sets the flag; the watcher, if any, is posted to the run time. Later calls change nothing.
    void cancel();
    bool cancelled() const;
    // The one watcher: posted at once when the flag is already set. `unwatch` lets it go.
    void watch(std::function<void()> wake);
    void unwatch();

private:
    mutable std::mutex mutex_;
    std::vector<common::Fd> listeners_;
    const std::uint16_t port_;
    bool cancelled_ = false;
    std::function<void()> watcher_;
};

struct Settings {
    std::chrono::milliseconds answer_wait{std::chrono::seconds(600)};
    std::chrono::milliseconds read_wait{std::chrono::seconds(10)};
    Binder binder = bind_listener;
    // Hands the URL to the system's browser; returns once the browser has started. Unset: none is registered.
    std::function<Result<void>(std::string_view)> open_link;
    // The client of `oauth_post`: connect and total time-outs, the test program's trust anchor.
    http::Options http = [] {
        http::Options options;  // connects within 30 seconds
        options.total_timeout = std::chrono::seconds(60);
        return options;
    }();
};

// Runs `then` once the main window is back in front (or at once without one); the authorization's success waits
// for it.
using Focus = std::function<void(std::function<void()> then)>;

class OAuthSessions : public std::enable_shared_from_this<OAuthSessions> {
public:
    explicit OAuthSessions(Settings settings = {}) : settings_(std::move(settings)) {}

    // `oauth_prepare`: {"id", "redirectUri"}.
    Result<ipc::Answer> prepare();
    // `oauth_authorize`: {"callbackUrl"}; `answered` is called exactly once, on any thread.
    void authorize(const std::string& id, const std::string& url, Focus focus, Answered answered);
    // `oauth_cancel`: an unknown id is no error.
    void cancel(const std::string& id);
    // `oauth_post`: {"status", "body"}; `answered` is called exactly once, on any thread.
    void post(const std::string& url, std::string form, Answered answered);

    Result<std::shared_ptr<Session>> get(const std::string& id) const;
    std::shared_ptr<Session> remove(const std::string& id);
    // The client of `oauth_post`, made on the first call; a failure to make it stays.
    Result<std::shared_ptr<http::Client>> client();
    std::size_t size() const;

    const Settings& settings() const { return settings_; }

private:
    Settings settings_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
    std::once_flag made_;
    std::optional<Result<std::shared_ptr<http::Client>>> client_;
};

}  // namespace oauth
