// frame_fuzz.cpp — binary IPC frames and the three forms of a frame command's payload.
//
// Properties: a frame that decodes encodes to bytes that decode to the same header (types included) and body, and
// those bytes are a fixed point; decoding in place agrees with decoding a copy; the head written alone is the
// front of the whole frame. A payload that reads as bytes reads as the same bytes when sent again as canonical
// base64 or as an array of byte values, and raw bytes pass through untouched.
#include "common/base64.h"
#include "ipc/frame.h"
#include "support.h"

#include <cstdint>
#include <string>

using ipc::Frame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::text(data, size);

    if (auto frame = Frame::decode(input)) {
        auto in_place = Frame::decode_in_place(std::string(input));
        check(in_place.ok());
        check(fuzz::same(in_place->header, frame->header) && in_place->body() == frame->body());

        auto bytes = Frame::encode(frame->header, frame->body());
        check(bytes == Frame::encode_head(frame->header) + std::string(frame->body()));
        auto again = Frame::decode(bytes);
        check(again.ok());
        check(fuzz::same(again->header, frame->header) && again->body() == frame->body());
        check(Frame::encode(again->header, again->body()) == bytes);
    }

    check(ipc::payload_bytes(true, std::string(input)).value() == input);
    if (auto bytes = ipc::payload_bytes(false, std::string(input))) {
        auto as_base64 = ipc::payload_bytes(false, "\"" + common::base64::encode(*bytes) + "\"");
        check(as_base64.ok() && *as_base64 == *bytes);
        std::string array = "[";
        for (unsigned char byte : *bytes) array += std::to_string(byte) + ",";
        array.back() = ']';
        if (bytes->empty()) array = "[]";
        auto as_array = ipc::payload_bytes(false, array);
        check(as_array.ok() && *as_array == *bytes);
    }
    return 0;
}
