/*
 * Turns a frame between its byte form and a parsed header plus body, and brings a request body
 * that came as text back to bytes. Both decoders go through one header reader, which checks the
 * lengths and says where the body starts. They differ in whether the body is copied out or stays
 * in the buffer they take over.
 */
#include "ipc/frame.h"

#include "common/base64.h"

#include <cstdint>

namespace ipc {

namespace {

// The header of a frame and where its body begins.
Result<std::pair<common::json::Value, std::size_t>> read_header(std::string_view bytes) {
    if (bytes.size() < 4) return common::fail("store frame too short");
    std::uint64_t n = static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[0])) |
                      static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[1])) << 8 |
                      static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[2])) << 16 |
                      static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[3])) << 24;
    // The sum is 64-bit, so even the largest prefix, 0xffffffff, cannot wrap: 4 + n is then
    // 4294967299 and a shorter buffer is refused. The substr calls that follow rely on this check.
    if (bytes.size() < 4 + n) return common::fail("store frame truncated");
    auto header = common::json::parse(bytes.substr(4, n));
    if (!header) return common::fail(header.error());
    return std::pair{std::move(header).value(), static_cast<std::size_t>(4 + n)};
}

}  // namespace

Result<Frame> Frame::decode(std::string_view bytes) {
    auto header = read_header(bytes);
    if (!header) return common::fail(header.error());
    Frame frame;
    frame.header = std::move(header->first);
    // body_at_ keeps its 0 here, because bytes_ holds just the body.
    frame.bytes_ = std::string(bytes.substr(header->second));
    return frame;
}

Result<Frame> Frame::decode_in_place(std::string&& bytes) {
    auto header = read_header(bytes);
    if (!header) return common::fail(header.error());
    Frame frame;
    frame.header = std::move(header->first);
    frame.bytes_ = std::move(bytes);
    // An offset, unlike a stored view, still holds after the Frame and its string are moved.
    frame.body_at_ = header->second;
    return frame;
}

std::string Frame::encode_head(const common::json::Value& header) {
    auto text = common::json::dump(header);
    auto n = static_cast<std::uint32_t>(text.size());
    std::string out(4, '\0');
    // Lowest byte first: n = 300, which is 0x12c, gives 2c 01 00 00.
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
    return out += text;
}

std::string Frame::encode(const common::json::Value& header, std::string_view body) {
    auto out = encode_head(header);
    out.reserve(out.size() + body.size());
    return out += body;
}

Result<std::string> payload_bytes(bool raw_bytes, std::string body) {
    if (raw_bytes) return body;
    auto value = common::json::parse(body);
    if (!value) return common::fail("expected a binary frame");
    if (value->is_string()) {
        auto bytes = common::base64::decode(value->get_ref<const std::string&>());
        if (!bytes) return common::fail("expected base64");
        return *std::move(bytes);
    }
    if (value->is_array()) {
        std::string bytes;
        bytes.reserve(value->size());
        for (const auto& element : *value) {
            // Decoding to 32 bits first lets 256 be seen and refused instead of wrapping to 0.
            auto byte = common::json::decode<std::uint32_t>(element);
            if (!byte || *byte > 255) return common::fail("expected a byte array");
            bytes.push_back(static_cast<char>(*byte));
        }
        return bytes;
    }
    return common::fail("expected a binary frame");
}

}  // namespace ipc
