// relay_wire.h — the bytes that the relay server and the node's relay client exchange.
//
// After an HTTP/1.1 upgrade both sides speak frames: a type byte, a 3-byte big-endian length and that many payload
// bytes, at most max_frame_payload. FrameReader takes a connection's bytes as they come and hands out whole frames;
// its buffer holds only what has arrived, so a peer that announces a large frame and sends nothing reserves nothing.
// An announced length over the cap or an unknown type fails the reader for good with the reason text the server
// sends in its ERROR frame ("frame too large", "unknown frame type").
//
// A login proves the id: the client signs "zelk-relay login v1\0" || nonce || id with the id's Ed25519 key, and the
// server checks that with libsodium, refusing an id that is not a valid point (the small-order ones included).
//
// The UDP address probe is "zelk-probe" + a 16-byte token, answered by "zelk-probe-ok" + the token + the source
// address as socket-address text.
//
// Pure functions and plain values; a FrameReader belongs to one connection. Any thread.
#pragma once

#include "common/result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::relay {

using Id = std::array<std::uint8_t, 32>;  // an endpoint id: an Ed25519 public key
using Nonce = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
using Token = std::array<std::uint8_t, 16>;

enum class Type : std::uint8_t {
    challenge = 1,  // server → client: the nonce
    login = 2,      // client → server: id + signature
    welcome = 3,    // server → client: the client's observed TCP address
    send = 4,       // client → server: destination id + datagram
    recv = 5,       // server → client: source id + datagram
    gone = 6,       // server → client: destination id that is not logged in
    ping = 7,       // either: 8 bytes
    pong = 8,       // either: the ping's 8 bytes
    error = 9,      // server → client, then close: reason text
};

inline constexpr std::size_t head_bytes = 4;
inline constexpr std::size_t id_bytes = 32;
inline constexpr std::size_t ping_bytes = 8;
inline constexpr std::size_t max_datagram = 65536;
inline constexpr std::size_t max_frame_payload = max_datagram + 32 + 64;  // a datagram, an id and slack

struct Frame {
    Type type;
    std::string payload;
};
// A frame still inside a FrameReader's buffer.
struct FrameView {
    Type type;
    std::string_view payload;
};

// The frame's bytes; the payload is at most max_frame_payload (callers build it from bounded parts).
std::string encode(Type type, std::string_view payload);
std::string encode(const Frame& frame);

// Payload builders for the frames with a fixed layout.
std::string login_payload(const Id& id, const Signature& signature);
std::string addressed_payload(const Id& id, std::string_view datagram);  // SEND and RECV
// Appends a whole SEND or RECV frame to `out`, the same bytes as encode(type, addressed_payload(id, datagram)).
void append_addressed(std::string& out, Type type, const Id& id, std::string_view datagram);

// The payload readers: each fails with the reason text the server sends back.
struct Login {
    Id id;
    Signature signature;
};
struct Addressed {
    Id id;                      // the destination of a SEND, the source of a RECV
    std::string_view datagram;  // 1 .. max_datagram bytes, inside the payload
};
Result<Nonce> read_challenge(std::string_view payload);
Result<Login> read_login(std::string_view payload);
Result<Addressed> read_addressed(std::string_view payload);
Result<Id> read_gone(std::string_view payload);

class FrameReader {
public:
    // Appends bytes as they arrive from the connection.
    void feed(std::string_view bytes);
    // The next whole frame, nothing while more bytes are needed, or the failure that stops the reader: "frame too
    // large" for an announced length over the cap, "unknown frame type" for a type byte outside the table.
    Result<std::optional<Frame>> next();
    // The same without a copy: the payload stays in the reader's buffer and is valid until the next feed() or
    // next call, which is what a connection's reader loop needs.
    Result<std::optional<FrameView>> next_view();
    // Bytes fed but not yet taken as frames.
    std::size_t pending() const { return buffer_.size() - start_; }

private:
    std::string buffer_;
    std::size_t start_ = 0;  // where the next frame begins in buffer_
    std::optional<std::string> failure_;
};

// The login: what the client signs, the client's signature (from its 32-byte Ed25519 seed) and the server's check.
std::string login_message(const Nonce& nonce, const Id& id);
Signature sign_login(const Nonce& nonce, const std::array<std::uint8_t, 32>& seed);
bool login_valid(const Nonce& nonce, const Login& login);

// The UDP address probe.
inline constexpr std::string_view probe_magic = "zelk-probe";
inline constexpr std::string_view probe_ok_magic = "zelk-probe-ok";
// The longest address text an answer carries ("[ipv6%scope]:port" fits with room).
inline constexpr std::size_t max_address_text = 96;
std::string probe_request(const Token& token);
// The token of a well-formed request (exactly the magic and 16 bytes); nothing for any other datagram.
std::optional<Token> read_probe_request(std::string_view datagram);
std::string probe_answer(const Token& token, std::string_view address);
struct ProbeAnswer {
    Token token;
    std::string address;
};
// A well-formed answer: the magic, 16 bytes and 1 .. max_address_text printable ASCII bytes.
std::optional<ProbeAnswer> read_probe_answer(std::string_view datagram);

// The HTTP/1.1 upgrade.
inline constexpr std::string_view upgrade_protocol = "zelk-relay/1";
inline constexpr std::size_t max_upgrade_head = 8192;
// The client's request: `path` is the relay URL's path (ending in "/"), `host` the URL's host[:port].
std::string upgrade_request(std::string_view path, std::string_view host);
// The server's 101 answer.
std::string upgrade_response();
// Where the head ends (just past the blank line), if it has.
std::optional<std::size_t> head_end(std::string_view bytes);
// The status the server answers a whole request head with, for a relay served at `path` (ending in "relay"): 101
// for a GET of that path upgrading to zelk-relay/1, 404 for another path, 426 for anything else.
int judge_upgrade_request(std::string_view head, std::string_view path);
// The refusal for a status other than 101 (404, 426 or 431): the status line, Connection: close and a short body.
std::string refusal(int status);
// Whether a whole response head is the 101 switch to zelk-relay/1; the failure names what the server answered.
Result<void> check_upgrade_response(std::string_view head);

}  // namespace zelk::relay
