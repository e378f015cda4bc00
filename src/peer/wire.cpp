// wire.cpp — the length-prefixed messages of a peer stream. See wire.h.
#include "peer/wire.h"

#include <algorithm>

namespace zelk::wire {
namespace {

// The first stretch of a payload, reserved before anything of it has come. Once it is full the payload may reserve
// `flowing_stretch` at once (a message of that size then costs one more allocation, not one per doubling); past
// that, the reservation doubles what has arrived. Within it, the space offered grows by `first_stretch` at a time,
// so the zeroes a string's resize writes land just before the bytes overwrite them, while they are still in cache.
constexpr std::size_t first_stretch = 64u << 10;
constexpr std::size_t flowing_stretch = 1u << 20;

}  // namespace

std::string too_large(std::size_t n) { return "Zelk frame too large: " + std::to_string(n); }

std::string head(std::size_t n) {
    std::string field(length_bytes, '\0');
    for (std::size_t i = 0; i < length_bytes; ++i) field[i] = static_cast<char>((n >> (8 * (3 - i))) & 0xff);
    return field;
}

std::span<std::uint8_t> MessageReader::space() {
    if (stopped_) return {};
    if (!length_) return std::span<std::uint8_t>(field_ + have_, length_bytes - have_);
    if (have_ == *length_) return {};
    if (have_ == payload_.size()) {
        std::size_t want = std::min(*length_, have_ + first_stretch);
        if (payload_.capacity() < want) {
            payload_.reserve(std::min(*length_, have_ == 0 ? first_stretch : std::max(flowing_stretch, 2 * have_)));
        }
        payload_.resize(std::min(want, payload_.capacity()));
    }
    return std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(payload_.data()) + have_, payload_.size() - have_);
}

Result<bool> MessageReader::filled(std::size_t n) {
    if (stopped_) return common::fail(std::string(receive_closed));
    have_ += n;
    if (!length_) {
        if (have_ < length_bytes) return false;
        std::size_t announced = 0;
        for (auto byte : field_) announced = announced << 8 | byte;
        if (announced > max_message) {
            stopped_ = true;
            return common::fail(too_large(announced));
        }
        length_ = announced;
        have_ = 0;
    }
    return have_ == *length_;
}

std::string MessageReader::take() {
    payload_.resize(have_);
    std::string message = std::move(payload_);
    payload_.clear();
    length_.reset();
    have_ = 0;
    return message;
}

void MessageReader::drop() {
    payload_ = std::string();
    length_.reset();
    have_ = 0;
}

}  // namespace zelk::wire
