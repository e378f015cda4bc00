// frame.h — the binary IPC frame and the request bodies that carry one.
//
// Wire layout, the same for requests and replies:
//   offset 0       4 bytes  N, the header's length, unsigned 32-bit little-endian
//   offset 4       N bytes  the header: UTF-8 text of exactly one JSON value
//   offset 4 + N   rest     the body, possibly empty (it runs to the end of the buffer)
// There is no magic, version or total length. A frame arrives as raw bytes, as canonical standard base64 text or
// as a JSON array of byte values; `payload_bytes` turns all three into bytes. Pure functions; any thread.
#pragma once

#include "common/json.h"
#include "common/result.h"

#include <string>
#include <string_view>

namespace ipc {

struct Frame {
    common::json::Value header;

    // The bytes behind the header.
    std::string_view body() const { return std::string_view(bytes_).substr(body_at_); }

    static Result<Frame> decode(std::string_view bytes);
    // The same, taking over the buffer: the body stays where it arrived, with no copy of a large frame.
    static Result<Frame> decode_in_place(std::string&& bytes);
    // One buffer of exactly 4 + N + body bytes. Never fails.
    static std::string encode(const common::json::Value& header, std::string_view body);
    // The 4 + N bytes in front of the body.
    static std::string encode_head(const common::json::Value& header);

private:
    std::string bytes_;  // the whole frame, or just the body
    std::size_t body_at_ = 0;
};

// The bytes of a frame command's request body. Raw bytes are moved through untouched.
Result<std::string> payload_bytes(bool raw_bytes, std::string body);

}  // namespace ipc
