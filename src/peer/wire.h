// wire.h — the messages on a peer stream: a 4-byte big-endian length N, then N payload bytes, N at most 32 MiB.
//
// MessageReader takes a stream's bytes one message at a time and never reads ahead of the message it is in: it
// asks for the rest of the length field, then for stretches of the payload, so whatever follows a message stays
// in the stream for the next read. The payload buffer grows with the bytes that arrive (64 KiB before any has come,
// then to 1 MiB or twice what has come, never past N), so a peer that announces 32 MiB on each of many streams and
// sends nothing reserves little. A length over the cap fails the read with "Zelk frame too large: {n}" and stops the
// reader for good: every later call answers "Zelk receive stream is closed", and the bytes behind that length are never
// taken for the next length. A reader belongs to one stream's receive half and is used under that half's lock.
#pragma once

#include "common/result.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelk::wire {

inline constexpr std::size_t max_message = 32u << 20;
inline constexpr std::size_t length_bytes = 4;

inline constexpr std::string_view receive_closed = "Zelk receive stream is closed";
std::string too_large(std::size_t n);

// The length field for a payload of `n` bytes (n at most max_message).
std::string head(std::size_t n);

class MessageReader {
public:
    // Where the next bytes go; never empty while the reader is not stopped and no message waits to be taken.
    std::span<std::uint8_t> space();
    // `n` bytes arrived at the front of the last space(). True once a whole message is there (take it), false while
    // more is needed; the failures of the opening.
    Result<bool> filled(std::size_t n);
    // The message that filled() announced; the reader then waits for the next one.
    std::string take();
    // Forgets a partly read message (the stream ended inside it).
    void drop();

    bool stopped() const { return stopped_; }
    // Whether nothing of the next message has arrived yet.
    bool between_messages() const { return !length_ && have_ == 0; }

private:
    std::uint8_t field_[length_bytes] = {};
    std::optional<std::size_t> length_;  // N, once the field is complete
    std::string payload_;
    std::size_t have_ = 0;  // bytes of the field (before length_) or of the payload
    bool stopped_ = false;
};

}  // namespace zelk::wire
