// uploads.cpp — joining the parts of an upload. The parts of a pending upload are kept as they came; the joined
// body is reserved at once and each part released as soon as it is copied, so joining never holds the body twice
// in resident memory (reserved pages cost nothing until they are written).
#include "platform/uploads.h"

#include <algorithm>
#include <charconv>

namespace platform {
namespace {

constexpr std::size_t max_parts = 65536;

// A decimal number, or none (npos) for anything else.
std::size_t number(std::optional<std::string_view> text) {
    std::size_t n = 0;
    if (!text || text->empty()) return std::string_view::npos;
    // For an unsigned type from_chars takes no sign, reports overflow in ec and stops at the first
    // non-digit. So -1 and 18446744073709551617 fail through ec, and 1x through end.
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    if (ec != std::errc() || end != text->data() + text->size()) return std::string_view::npos;
    return n;
}

bool good_id(std::string_view id) {
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    });
}

}  // namespace

Result<std::optional<UploadPlace>> upload_place(std::string_view query) {
    std::optional<std::string_view> id, part, parts;
    while (!query.empty()) {
        auto field = query.substr(0, query.find('&'));
        // The last field has no & behind it, so the length is capped: x=1&part=2 loses 4
        // characters, then min(6, 7) = 6.
        query.remove_prefix(std::min(query.size(), field.size() + 1));
        auto equals = field.find('=');
        auto key = field.substr(0, equals);
        auto value = equals == std::string_view::npos ? std::string_view() : field.substr(equals + 1);
        // A repeated key overwrites the earlier value. Values are not percent-decoded, so an
        // escaped id keeps its % and good_id refuses it.
        if (key == "upload") id = value;
        if (key == "part") part = value;
        if (key == "parts") parts = value;
    }
    if (!id) return std::optional<UploadPlace>();
    const std::size_t index = number(part), count = number(parts);
    // npos acts as a very large number here: a missing or bad count exceeds max_parts, and a bad
    // index is not below count. A count of 0 fails too, since no index is below it.
    if (!good_id(*id) || count > max_parts || index >= count) return common::fail("a malformed upload part");
    return std::optional(UploadPlace{std::string(*id), index, count});
}

std::vector<Uploads::Upload>::iterator Uploads::find(std::uintptr_t source, std::string_view id) {
    return std::find_if(uploads_.begin(), uploads_.end(),
                        [&](const Upload& u) { return u.source == source && u.id == id; });
}

void Uploads::remove(std::vector<Upload>::iterator it) {
    // Must come before the erase, which invalidates the iterator.
    bytes_ -= it->bytes;
    uploads_.erase(it);
}

Result<std::optional<std::string>> Uploads::add(std::uintptr_t source, std::string_view what, const UploadPlace& place,
                                                std::string bytes, Clock::time_point now) {
    // Has to come before find, as erasing would leave the iterator stale; it also frees room
    // before the limits are tested.
    expire(now);
    auto it = find(source, place.id);
    if (place.index == 0) {
        if (it != uploads_.end()) {
            remove(it);
            return common::fail("the upload " + place.id + " was started twice");
        }
        if (uploads_.size() >= limits_.uploads) return common::fail("too many uploads are pending");
        uploads_.push_back(Upload{source, place.id, std::string(what), place.count, {}, 0, now});
        it = std::prev(uploads_.end());
    } else if (it == uploads_.end() || it->parts.size() != place.index) {
        // The number of parts held is the next index expected: with 2 held, only index 2 continues
        // the upload.
        if (it != uploads_.end()) remove(it);
        return common::fail("a part of the upload " + place.id + " is missing or out of order");
    } else if (it->count != place.count || it->what != what) {
        remove(it);
        return common::fail("the parts of the upload " + place.id + " disagree");
    }
    // bytes_ never exceeds the limit, so the subtraction cannot wrap. With a limit of 10 and 6
    // pending, 5 bytes are refused since 5 > 4. A first part that is too large has its new entry
    // removed again.
    if (bytes.size() > limits_.bytes - bytes_) {
        remove(it);
        return common::fail("the upload " + place.id + " is too large");
    }
    bytes_ += bytes.size();
    it->bytes += bytes.size();
    it->parts.push_back(std::move(bytes));
    it->last = now;
    if (it->parts.size() < it->count) return std::optional<std::string>();

    std::string joined;
    joined.reserve(it->bytes);
    for (auto& part : it->parts) {
        joined.append(part);
        // Swapping with an empty temporary gives the buffer back; clear() would keep its capacity.
        std::string().swap(part);
    }
    remove(it);
    return std::optional(std::move(joined));
}

void Uploads::drop(std::uintptr_t source) {
    // The predicate also adjusts the total, which works because erase_if calls it once for each
    // element.
    std::erase_if(uploads_, [&](const Upload& u) {
        if (u.source != source) return false;
        bytes_ -= u.bytes;
        return true;
    });
}

void Uploads::expire(Clock::time_point now) {
    std::erase_if(uploads_, [&](const Upload& u) {
        if (now - u.last < limits_.idle) return false;
        bytes_ -= u.bytes;
        return true;
    });
}

}  // namespace platform
