// http.h — the shell's own HTTP client: requests the shell makes for the page (and for its sign-in), on libcurl.
//
// One Client per process holds one libcurl multi handle, so every request shares one connection pool, and one
// thread of its own ("tolvo-http") that alone touches libcurl; everything else hands it work through a queue and
// wakes it. Every request sends the user agent "TolvoDesktop/0.1.29" unless it carries its own, gives up
// establishing a connection (name lookup and TLS included) after the connect time-out and has no other time limit
// unless the client was given a total one, keeps no cookies, offers "gzip, br" and undoes what the server applied,
// follows redirects only when asked (at most 10, to http and https only), honours curl's proxy variables and checks
// the server's certificate against the system's trust store and the URL's host. Besides the caller's headers only what
// HTTP itself needs leaves: curl's own Accept, Expect and form Content-Type are suppressed.
//
// The body is never read ahead of the caller: after the head, the transfer stays paused until the caller asks
// for the whole body or for one chunk, and a chunk is exactly what curl delivered in one piece. Dropping an
// Exchange abandons its transfer, which closes the connection unless the transfer had finished. Callbacks run on
// the client's thread, must be quick and must not call back into the Exchange synchronously except to ask for
// the body.
#pragma once

#include "common/result.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Options {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    // A PEM file of certificates trusted beside the system's store (the test program's own CA); empty for none.
    std::filesystem::path extra_ca_file;
    // The limit of a whole exchange, from connecting to the end of the body; zero for none.
    std::chrono::milliseconds total_timeout{0};
};

struct Request {
    std::string url;     // absolute, http or https, without a fragment
    std::string method;  // an HTTP token, sent as it is
    Headers headers;     // sent in this order, names and values as given; checked by the caller
    std::string body;    // empty: none
    bool follow = false;
};

// The final response's head: what the server sent, names as it wrote them, in the order they arrived.
struct Head {
    long status = 0;
    Headers headers;
};

class Transfer;

// One request. Dropping the last reference abandons the transfer.
class Exchange {
public:
    explicit Exchange(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Sends the request; call once, after keeping the Exchange where the head callback will look for it.
    void send();
    // The rest of the body, decoded; `done` gets it at the end of the transfer, or the failure.
    void read_all(std::function<void(Result<std::string>)> done);
    // The next piece of the body as curl delivers it, never empty; an empty text at the end of the body.
    void read_chunk(std::function<void(Result<std::string>)> done);

private:
    std::shared_ptr<Transfer> transfer_;
};

class Client {
public:
    // Starts the client's thread. A failure to set up libcurl is the client's text.
    static Result<std::shared_ptr<Client>> make(Options options);
    ~Client();

    // An exchange for `request`, sent by its `send`. `head` is called once: with the final head (the body not yet
    // read), or with the failure (name lookup, connection, TLS, the connect time-out, too many redirects: curl's
    // message).
    std::shared_ptr<Exchange> prepare(Request request, std::function<void(Result<Head>)> head);

    struct Loop;

private:
    explicit Client(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}
    std::shared_ptr<Loop> loop_;
};

// The user agent of the shell's own requests.
inline constexpr const char* user_agent = "TolvoDesktop/0.1.29";

}  // namespace http
