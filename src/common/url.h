// url.h — the WHATWG URL Standard's basic URL parser, its serialiser and the URL accessors.
//
// parse() turns text (UTF-8; an invalid byte sequence reads as U+FFFD, as a browser's decoder would) into a Url, or,
// where the URL Standard says "failure", the reason: "relative URL without a base", "relative URL with a
// cannot-be-a-base base", "empty host", "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
// "invalid international domain name" or "invalid domain character" (the texts a page service passes on to the
// page). A Url exists only as a parse result, so every Url holds a valid URL record and href() re-parses to the
// same Url. The accessors return what Node's and the browsers' URL objects
// return under the same names. Hosts go through IDNA (the UTS #46 mapping, non-transitional) in libidn2, whose
// IDNA2008 rules refuse a few unregistrable hosts that Node accepts (url.cpp says which). There are no setters: a
// Url never changes after parsing.
//
// Everything is a pure function of its arguments, with no shared state, so any thread may call it. parse() never
// throws (an exhausted heap reads as failure); the accessors throw only std::bad_alloc.
#pragma once

#include "common/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace url {

namespace detail {
struct Parser;
}

class Url {
public:
    // The whole URL serialised: "https://user:pw@example.com:8080/a/b?q#f".
    std::string href() const;
    // The tuple origin "https://example.com:8080" for http, https, ws, wss and ftp; for "blob:" the origin of the
    // http(s) URL inside it, as the URL Standard says (a blob URL store is not consulted); "null" otherwise.
    std::string origin() const;
    std::string protocol() const;  // "https:"
    std::string username() const;  // percent-encoded, as in href
    std::string password() const;  // percent-encoded, as in href
    std::string host() const;      // "example.com:8080", "[::1]", "" when there is no host
    std::string hostname() const;  // "example.com", "[::1]"
    std::string port() const;      // "8080"; "" when absent or the scheme's default
    std::string pathname() const;  // "/a/b", or an opaque path such as "alert(1)" of "javascript:alert(1)"
    std::string search() const;    // "?q"; "" when the query is absent or empty
    std::string hash() const;      // "#f"; "" when the fragment is absent or empty

    std::string_view scheme() const { return scheme_; }  // "https", always lower case
    // A host may be present and empty ("file:///x"); has_host() is false only when there is none ("mailto:a@b").
    bool has_host() const { return host_.has_value(); }
    // The scheme is one of http, https, ws, wss, ftp and file.
    bool special() const;

private:
    friend struct detail::Parser;
    Url() = default;  // only the parser makes a Url, so every Url is a parse result

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;    // serialised: a domain, "1.2.3.4", "[::1]", an opaque host or ""
    std::optional<std::uint16_t> port_;  // never the scheme's default port
    bool opaque_path_ = false;           // when set, path_ holds exactly one element: the opaque path
    std::vector<std::string> path_;      // the segments, already percent-encoded
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// Parses input, relative to base when one is given. Leading and trailing C0 controls and spaces are dropped and
// tabs and newlines anywhere are ignored, as browsers do with typed or pasted URLs.
Result<Url> parse(std::string_view input, const Url* base = nullptr);

}  // namespace url
