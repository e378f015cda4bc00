// relay_wire.cpp — frames, login signatures, the address probe and the upgrade of the relay protocol. See
// relay_wire.h.
#include "peer/relay_wire.h"

#include "common/quote.h"
#include "common/text.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace zelk::relay {
namespace {

// The length is given because the text ends in a NUL that belongs to the signed message: 19
// characters and the NUL make 20. Built from the literal alone, the view would stop before it.
constexpr std::string_view login_context{"zelk-relay login v1\0", 20};

// sodium_init returns 0 the first time, 1 when already done and -1 on failure, so both
// non-negative results count as ready. The static runs it once, even with several threads, and
// keeps a failure as the answer.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Does no bounds check: the caller must have made sure that `text` holds at least `at + N` bytes,
// as the payload and probe readers do by checking the size first.
template <std::size_t N>
std::array<std::uint8_t, N> bytes_at(std::string_view text, std::size_t at) {
    std::array<std::uint8_t, N> out;
    std::memcpy(out.data(), text.data() + at, N);
    return out;
}

// The view borrows the array's bytes, so the array must outlive it.
template <std::size_t N>
std::string_view view(const std::array<std::uint8_t, N>& a) {
    return {reinterpret_cast<const char*>(a.data()), N};
}

// Relies on the type values running without a gap from challenge (1) to error (9): 0 and 10 are
// refused. A type added after error needs this bound moved.
bool known(std::uint8_t type) {
    return type >= static_cast<std::uint8_t>(Type::challenge) && type <= static_cast<std::uint8_t>(Type::error);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Whether a comma-separated header value holds `token` (compared without regard to ASCII case).
bool has_token(std::string_view value, std::string_view token) {
    // Only the value is lowered, so `token` must be given in lower case. For "keep-alive, Upgrade"
    // and "upgrade", the first piece differs, the second is trimmed and lowered and matches.
    // Without a comma, substr takes the whole value.
    while (true) {
        auto comma = value.find(',');
        if (common::ascii_lower(trim(value.substr(0, comma))) == token) return true;
        if (comma == std::string_view::npos) return false;
        value.remove_prefix(comma + 1);
    }
}

// The lines of a head (without its blank line) and the values of the two headers the upgrade needs.
struct Head {
    // Points into the text given to read_head(), which must outlive the result.
    std::string_view first;
    bool connection_upgrade = false;
    bool upgrade_ours = false;
    // Cleared by a header line that has no colon or no name before it; the lines after it are
    // still read.
    bool well_formed = true;
};

// Accepts the head with or without its closing blank line and stops at that line. Repeated headers
// add up: one matching Connection or Upgrade line is enough, whatever the others say.
Head read_head(std::string_view head) {
    Head out;
    auto eol = head.find("\r\n");
    out.first = head.substr(0, eol);
    // Steps over the line and its CRLF. A last line without a CRLF uses up the rest, so the loop
    // ends.
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
    while (!head.empty()) {
        eol = head.find("\r\n");
        auto line = head.substr(0, eol);
        head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
        if (line.empty()) break;
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            out.well_formed = false;
            continue;
        }
        auto name = common::ascii_lower(line.substr(0, colon));
        auto value = trim(line.substr(colon + 1));
        if (name == "connection" && has_token(value, "upgrade")) out.connection_upgrade = true;
        if (name == "upgrade" && has_token(value, upgrade_protocol)) out.upgrade_ours = true;
    }
    return out;
}

}  // namespace

// The length is written high byte first in three bytes and does not count the 4-byte head. A
// payload of 65632 bytes, the cap, gives 01 00 60. Nothing is checked here: a length over 24 bits
// would lose its top bits.
std::string encode(Type type, std::string_view payload) {
    std::string out;
    out.reserve(head_bytes + payload.size());
    auto n = payload.size();
    out += static_cast<char>(type);
    out += static_cast<char>((n >> 16) & 0xff);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
    out += payload;
    return out;
}

std::string encode(const Frame& frame) { return encode(frame.type, frame.payload); }

std::string login_payload(const Id& id, const Signature& signature) {
    return std::string(view(id)) + std::string(view(signature));
}

std::string addressed_payload(const Id& id, std::string_view datagram) {
    std::string out;
    out.reserve(id_bytes + datagram.size());
    out += view(id);
    out += datagram;
    return out;
}

// Writes straight into the caller's queue, sparing the two temporary strings of the longer way.
// The length covers the id as well: a 100-byte datagram gives 132 (00 00 84) and adds 136 bytes to
// `out`. The layout must be kept in step with encode().
void append_addressed(std::string& out, Type type, const Id& id, std::string_view datagram) {
    auto n = id_bytes + datagram.size();
    out += static_cast<char>(type);
    out += static_cast<char>((n >> 16) & 0xff);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
    out += view(id);
    out += datagram;
}

Result<Nonce> read_challenge(std::string_view payload) {
    // The size must match exactly, which also makes the unchecked copy below valid.
    if (payload.size() != std::tuple_size_v<Nonce>) return common::fail("bad challenge");
    return bytes_at<32>(payload, 0);
}

Result<Login> read_login(std::string_view payload) {
    // Exactly 96 bytes: the 32-byte id and then the 64-byte signature.
    if (payload.size() != id_bytes + std::tuple_size_v<Signature>) return common::fail("bad login");
    return Login{bytes_at<32>(payload, 0), bytes_at<64>(payload, id_bytes)};
}

// Accepts 33 to 65568 bytes, so an empty datagram is refused. The frame cap is a little higher, so
// a payload of 65600 bytes passes the FrameReader and fails here. The datagram in the result still
// points into `payload` and lives no longer than that.
Result<Addressed> read_addressed(std::string_view payload) {
    if (payload.size() <= id_bytes || payload.size() > id_bytes + max_datagram) return common::fail("bad datagram");
    return Addressed{bytes_at<32>(payload, 0), payload.substr(id_bytes)};
}

Result<Id> read_gone(std::string_view payload) {
    if (payload.size() != id_bytes) return common::fail("bad gone");
    return bytes_at<32>(payload, 0);
}

void FrameReader::feed(std::string_view bytes) {
    if (failure_) return;
    // Taken frames are let go once they are most of the buffer, so the buffer stays about one frame long.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_ += bytes;
}

// A failure is kept and given again on later calls, because after a bad head there is no way to
// find where the next frame begins.
Result<std::optional<FrameView>> FrameReader::next_view() {
    if (failure_) return common::fail(*failure_);
    // Everything taken: start over at the front (the last view handed out ends here).
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    std::string_view rest = std::string_view(buffer_).substr(start_);
    if (rest.empty()) return std::optional<FrameView>();
    // The type is checked on the first byte, before the whole head is there, so a peer that speaks
    // something else is refused at once.
    if (!known(static_cast<std::uint8_t>(rest[0]))) {
        failure_ = "unknown frame type";
        return common::fail(*failure_);
    }
    if (rest.size() < head_bytes) return std::optional<FrameView>();
    // The casts matter where char is signed: a length byte of 0x84 would otherwise turn negative
    // and spoil the sum.
    std::size_t n = static_cast<std::uint8_t>(rest[1]) << 16 | static_cast<std::uint8_t>(rest[2]) << 8 |
                    static_cast<std::uint8_t>(rest[3]);
    // Checked before waiting for the payload, so an oversized frame is refused from its head and
    // its bytes are not gathered.
    if (n > max_frame_payload) {
        failure_ = "frame too large";
        return common::fail(*failure_);
    }
    if (rest.size() < head_bytes + n) return std::optional<FrameView>();
    // Moves past the frame but leaves its bytes in the buffer, so the view returned next stays
    // valid.
    start_ += head_bytes + n;
    return std::optional<FrameView>(FrameView{static_cast<Type>(rest[0]), rest.substr(head_bytes, n)});
}

// Copies the payload out, so the frame outlives later feeds. It shares the position with
// next_view(), so a frame taken by one is not seen by the other.
Result<std::optional<Frame>> FrameReader::next() {
    auto view = next_view();
    if (!view) return std::move(view).failure();
    if (!*view) return std::optional<Frame>();
    return std::optional<Frame>(Frame{(*view)->type, std::string((*view)->payload)});
}

// Signer and checker both build the message here, which keeps them byte for byte the same: 20 + 32
// + 32 = 84 bytes. The nonce ties a signature to one challenge, and the leading text keeps it from
// serving as a signature for another purpose.
std::string login_message(const Nonce& nonce, const Id& id) {
    std::string out(login_context);
    out += view(nonce);
    out += view(id);
    return out;
}

// The id is derived from the seed instead of being passed in, so the signed id belongs to the
// signing key. If libsodium cannot start, the signature is returned as initialised, with nothing
// signed.
Signature sign_login(const Nonce& nonce, const std::array<std::uint8_t, 32>& seed) {
    Signature signature{};
    if (!sodium_ready()) return signature;
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, seed.data());
    Id id;
    std::memcpy(id.data(), pk, id.size());
    auto message = login_message(nonce, id);
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), sk);
    // The expanded secret key is wiped before the stack frame is left; sodium_memzero is used
    // because a plain memset may be optimised away.
    sodium_memzero(sk, sizeof sk);
    return signature;
}

bool login_valid(const Nonce& nonce, const Login& login) {
    // The id is checked as a curve point before the signature is looked at, so a malformed or
    // small-order key is refused whatever its signature. The verify call returns 0 for a match.
    if (!sodium_ready() || crypto_core_ed25519_is_valid_point(login.id.data()) != 1) return false;
    auto message = login_message(nonce, login.id);
    return crypto_sign_verify_detached(login.signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), login.id.data()) == 0;
}

std::string probe_request(const Token& token) { return std::string(probe_magic) + std::string(view(token)); }

std::optional<Token> read_probe_request(std::string_view datagram) {
    // The exact size, 10 + 16 = 26 bytes, also tells requests from answers: an answer begins with
    // the same ten characters but has at least 30 bytes.
    if (datagram.size() != probe_magic.size() + std::tuple_size_v<Token> || !datagram.starts_with(probe_magic)) {
        return std::nullopt;
    }
    return bytes_at<16>(datagram, probe_magic.size());
}

std::string probe_answer(const Token& token, std::string_view address) {
    return std::string(probe_ok_magic) + std::string(view(token)) + std::string(address);
}

std::optional<ProbeAnswer> read_probe_answer(std::string_view datagram) {
    constexpr std::size_t fixed = probe_ok_magic.size() + std::tuple_size_v<Token>;
    // The fixed part is 13 + 16 = 29 bytes, so 30 to 125 bytes are accepted and the address is
    // never empty.
    if (datagram.size() <= fixed || datagram.size() > fixed + max_address_text) return std::nullopt;
    if (!datagram.starts_with(probe_ok_magic)) return std::nullopt;
    auto address = datagram.substr(fixed);
    // Refuses spaces, control characters and bytes from 0x80 up. The latter fail whether char is
    // signed, being below ' ', or unsigned, being above 0x7f.
    if (!std::all_of(address.begin(), address.end(), [](char c) { return c > ' ' && c < 0x7f; })) return std::nullopt;
    return ProbeAnswer{bytes_at<16>(datagram, probe_ok_magic.size()), std::string(address)};
}

// `path` must end in "/" because "relay" is added directly: "/a/" gives "GET /a/relay HTTP/1.1".
std::string upgrade_request(std::string_view path, std::string_view host) {
    return "GET " + std::string(path) + "relay HTTP/1.1\r\nHost: " + std::string(host) +
           "\r\nConnection: Upgrade\r\nUpgrade: " + std::string(upgrade_protocol) + "\r\n\r\n";
}

std::string upgrade_response() {
    return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: " + std::string(upgrade_protocol) +
           "\r\n\r\n";
}

// The blank line may be split between two reads, so callers pass all bytes gathered so far, not
// just the latest ones. The offset includes the four bytes of the line ends; what lies beyond it
// already belongs to the frames.
std::optional<std::size_t> head_end(std::string_view bytes) {
    auto at = bytes.find("\r\n\r\n");
    if (at == std::string_view::npos) return std::nullopt;
    return at + 4;
}

// The order of the checks decides the answer: a broken request line gives 426, then a wrong path
// gives 404, and only then are the method and headers judged. A POST to another path is thus a
// 404. The target is compared as a whole, so "/a/relay?x" does not match "/a/relay".
int judge_upgrade_request(std::string_view head, std::string_view path) {
    auto parsed = read_head(head);
    // "METHOD SP target SP HTTP/1.x"
    auto first = parsed.first;
    auto sp1 = first.find(' ');
    // Without a first space the second is not searched for, as npos + 1 would wrap to 0 and start
    // again at the front.
    auto sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return 426;
    auto method = first.substr(0, sp1);
    auto target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    auto version = first.substr(sp2 + 1);
    if (!version.starts_with("HTTP/1.")) return 426;
    if (target != path) return 404;
    if (method != "GET" || !parsed.well_formed || !parsed.connection_upgrade || !parsed.upgrade_ours) return 426;
    return 101;
}

std::string refusal(int status) {
    std::string line, body;
    switch (status) {
        case 404:
            line = "404 Not Found";
            body = "No relay here.\n";
            break;
        case 431:
            line = "431 Request Header Fields Too Large";
            body = "Request head too long.\n";
            break;
        default:
            line = "426 Upgrade Required";
            body = "This is a zelk relay: upgrade to " + std::string(upgrade_protocol) + ".\n";
            break;
    }
    std::string out = "HTTP/1.1 " + line + "\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n";
    // HTTP requires a 426 answer to name the protocol to upgrade to; the other refusals leave it
    // out.
    if (status == 426) out += "Upgrade: " + std::string(upgrade_protocol) + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return out;
}

Result<void> check_upgrade_response(std::string_view head) {
    auto parsed = read_head(head);
    // "HTTP/1.1 101" is 12 characters long, so position 12 must be the end or a space: "HTTP/1.1
    // 1010" is refused. The size is tested first, which keeps the index in range.
    if (parsed.first.starts_with("HTTP/1.1 101") && (parsed.first.size() == 12 || parsed.first[12] == ' ') &&
        parsed.upgrade_ours && parsed.connection_upgrade) {
        return {};
    }
    // The status line comes from the other side, so it is cut to 80 bytes and quoted before it
    // goes into the error text.
    return common::fail("Relay refused the upgrade: " + common::debug_quote(parsed.first.substr(0, 80)));
}

}  // namespace zelk::relay
