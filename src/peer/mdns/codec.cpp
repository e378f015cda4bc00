// codec.cpp — reading and writing DNS messages for mDNS. See codec.h.
#include "peer/mdns/codec.h"

#include "common/text.h"

#include <map>

namespace zelk::mdns {
namespace {

// Both limits count wire bytes, not characters of the escaped text. A name's total includes each
// length byte and the final zero: "h.local." takes 2 + 6 + 1 = 9.
constexpr std::size_t max_name = 255;
constexpr std::size_t max_label = 63;
constexpr int max_jumps = 64;

// A cursor over the packet. The place never passes the packet's end, which the subtraction in
// bytes relies on. A failed read may already have moved it (u32 can take its first half and then
// fail), so after a false the reader must be given up, as read does.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> p) : p_(p) {}

    bool u8(std::uint8_t& v) {
        if (at_ + 1 > p_.size()) return false;
        v = p_[at_++];
        return true;
    }
    bool u16(std::uint16_t& v) {
        if (at_ + 2 > p_.size()) return false;
        v = static_cast<std::uint16_t>(p_[at_] << 8 | p_[at_ + 1]);
        at_ += 2;
        return true;
    }
    bool u32(std::uint32_t& v) {
        std::uint16_t hi, lo;
        if (!u16(hi) || !u16(lo)) return false;
        v = std::uint32_t(hi) << 16 | lo;
        return true;
    }
    bool bytes(std::size_t n, std::span<const std::uint8_t>& out) {
        // Subtracting instead of adding keeps a large n from wrapping round. The span handed out
        // points into the packet and is valid just as long as the packet's bytes.
        if (n > p_.size() - at_) return false;
        out = p_.subspan(at_, n);
        at_ += n;
        return true;
    }

    // A name at the current place; compression pointers may only go back, each before the last place jumped to.
    bool name(std::string& out) {
        out.clear();
        // `limit` is the place a pointer must stay before, at first the name's own start. `wire`
        // begins at 1 for the final zero byte.
        std::size_t cur = at_, limit = at_, wire = 1;
        bool jumped = false;
        int jumps = 0;
        for (;;) {
            if (cur >= p_.size()) return false;
            std::uint8_t len = p_[cur];
            if ((len & 0xc0) == 0xc0) {
                if (cur + 1 >= p_.size()) return false;
                // The pointer's offset is the low 14 bits of two bytes: 0xc0 0x0c gives 12.
                std::size_t to = std::size_t(len & 0x3f) << 8 | p_[cur + 1];
                // Each target must be lower than the last, so the chain has to end. A name at 12
                // made of "x" and a pointer to 12 fails here, as 12 is not below 12.
                if (to >= limit || ++jumps > max_jumps) return false;
                // Reading resumes after the first pointer's two bytes, wherever the chain leads;
                // later jumps must not move the place.
                if (!jumped) at_ = cur + 2;
                jumped = true;
                cur = limit = to;
                continue;
            }
            if (len & 0xc0) return false;  // the reserved label kinds
            if (len == 0) {
                if (!jumped) at_ = cur + 1;
                break;
            }
            // The two top bits are clear by now, so len is 63 at most and needs no check against
            // max_label.
            if (cur + 1 + len > p_.size()) return false;
            wire += len + 1;
            // Labels reached through pointers count too, so a short packet cannot unfold into a
            // long name.
            if (wire > max_name) return false;
            for (std::size_t i = cur + 1; i <= cur + len; ++i) {
                char c = static_cast<char>(p_[i]);
                // Without the escape, one label "a.b" would read the same as the two labels "a"
                // and "b".
                if (c == '.' || c == '\\') out += '\\';
                out += c;
            }
            out += '.';
            cur += 1 + len;
        }
        // The root name has no labels; labels_of turns "." back into none.
        if (out.empty()) out = ".";
        return true;
    }

    std::size_t at() const { return at_; }
    void seek(std::size_t at) { at_ = at; }
    std::size_t size() const { return p_.size(); }

private:
    std::span<const std::uint8_t> p_;
    std::size_t at_ = 0;
};

// One resource record; `keep` false for a class or type this reader skips.
bool read_record(Reader& r, Record& rec, bool& keep) {
    std::uint16_t klass, rdlength;
    if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(klass) || !r.u32(rec.ttl) || !r.u16(rdlength)) return false;
    // Checked before `end` is formed, so `end` lies within the packet and seeking to it is valid.
    if (rdlength > r.size() - r.at()) return false;
    const std::size_t end = r.at() + rdlength;
    rec.cache_flush = klass & 0x8000;
    // The class decides just whether the record is kept. Its data is still parsed by type, so a
    // malformed A record of another class also fails the packet.
    keep = (klass & 0x7fff) == class_in;
    std::span<const std::uint8_t> data;
    switch (rec.type) {
        case type_a:
            if (rdlength != 4 || !r.bytes(4, data)) return false;
            rec.address = asio::ip::address_v4({data[0], data[1], data[2], data[3]});
            break;
        case type_aaaa: {
            if (rdlength != 16 || !r.bytes(16, data)) return false;
            asio::ip::address_v6::bytes_type b;
            std::copy(data.begin(), data.end(), b.begin());
            rec.address = asio::ip::address_v6(b);
            break;
        }
        case type_ptr:
            // The target may jump back into earlier bytes, but the part written here must fill the
            // record's data exactly.
            if (!r.name(rec.target) || r.at() != end) return false;
            break;
        case type_srv: {
            std::uint16_t priority, weight;
            if (!r.u16(priority) || !r.u16(weight) || !r.u16(rec.port) || !r.name(rec.target) || r.at() != end) {
                return false;
            }
            break;
        }
        case type_txt:
            // No data at all gives an empty list, while a single zero byte gives one empty string.
            while (r.at() < end) {
                std::uint8_t len;
                if (!r.u8(len) || r.at() + len > end || !r.bytes(len, data)) return false;
                rec.txt.emplace_back(data.begin(), data.end());
            }
            break;
        default: keep = false; r.seek(end);
    }
    return true;
}

// The labels of a name text, escapes undone; none for a text that names no valid name.
std::optional<std::vector<std::string>> labels_of(std::string_view name) {
    std::vector<std::string> labels;
    std::string label;
    std::size_t wire = 1;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '\\') {
            // A backslash at the end of the text escapes nothing, so the name is refused.
            if (++i == name.size()) return std::nullopt;
            label += name[i];
        } else if (c == '.') {
            // An empty label is allowed in no text but ".": "a..local." and ".local." are refused.
            if (label.empty()) {
                if (name == ".") break;
                return std::nullopt;
            }
            labels.push_back(std::move(label));
            label.clear();
        } else {
            label += c;
        }
    }
    // The final dot is optional here: "a.local" and "a.local." give the same labels.
    if (!label.empty()) labels.push_back(std::move(label));
    for (const auto& l : labels) {
        // Sizes are taken after escapes are undone, so "\." counts as one byte.
        if (l.size() > max_label) return std::nullopt;
        wire += l.size() + 1;
    }
    if (wire > max_name) return std::nullopt;
    return labels;
}

// Escapes the same two characters as Reader::name; labels_of undoes it.
std::string escaped(std::string_view label) {
    std::string out;
    for (char c : label) {
        if (c == '.' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Builds one packet. `out` must hold the message from its first byte, because its size serves as
// the offset for compression pointers; a Writer therefore cannot be reused for a second message.
class Writer {
public:
    void u8(std::uint8_t v) { out.push_back(v); }
    void u16(std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    bool name(std::string_view text) {
        auto labels = labels_of(text);
        if (!labels) return false;
        for (std::size_t i = 0; i < labels->size(); ++i) {
            std::string suffix;
            // The key is lower-cased, so names differing in ASCII case share a pointer and read
            // back in the spelling written first. It is escaped again so that a dot inside a label
            // cannot match a label boundary.
            for (std::size_t j = i; j < labels->size(); ++j) suffix += common::ascii_lower(escaped((*labels)[j])) + ".";
            if (auto found = offsets_.find(suffix); found != offsets_.end()) {
                // A pointer ends the name, so no zero byte follows. With "_udp.local." written at
                // 12, "abc._udp.local." becomes 3, "abc", 0xc0, 0x0c.
                u16(static_cast<std::uint16_t>(0xc000 | found->second));
                return true;
            }
            // A pointer has room for 14 bits of offset, so suffixes further on are written out but
            // not remembered.
            if (out.size() < 0x3fff) offsets_.emplace(std::move(suffix), out.size());
            u8(static_cast<std::uint8_t>((*labels)[i].size()));
            out.insert(out.end(), (*labels)[i].begin(), (*labels)[i].end());
        }
        u8(0);
        return true;
    }

    std::vector<std::uint8_t> out;

private:
    std::map<std::string, std::size_t> offsets_;
};

// On false, part of the record is already in w.out; the caller must drop the whole packet, as
// write does.
bool write_record(Writer& w, const Record& rec) {
    if (!w.name(rec.name)) return false;
    w.u16(rec.type);
    w.u16(static_cast<std::uint16_t>(class_in | (rec.cache_flush ? 0x8000 : 0)));
    w.u32(rec.ttl);
    // The data length is filled in afterwards, since compression decides how many bytes a target
    // name takes.
    const std::size_t length_at = w.out.size();
    w.u16(0);
    switch (rec.type) {
        case type_a: {
            if (!rec.address.is_v4()) return false;
            for (auto b : rec.address.to_v4().to_bytes()) w.u8(b);
            break;
        }
        case type_aaaa: {
            if (!rec.address.is_v6()) return false;
            for (auto b : rec.address.to_v6().to_bytes()) w.u8(b);
            break;
        }
        case type_ptr:
            if (!w.name(rec.target)) return false;
            break;
        case type_srv:
            // Priority and weight are written as zero; Record does not carry them.
            w.u16(0);
            w.u16(0);
            w.u16(rec.port);
            if (!w.name(rec.target)) return false;
            break;
        case type_txt:
            if (rec.txt.empty()) w.u8(0);  // a TXT record holds at least one string
            for (const auto& s : rec.txt) {
                if (s.size() > 255) return false;
                w.u8(static_cast<std::uint8_t>(s.size()));
                w.out.insert(w.out.end(), s.begin(), s.end());
            }
            break;
        default: return false;
    }
    // The 2 takes off the length field itself.
    const std::size_t length = w.out.size() - length_at - 2;
    if (length > 0xffff) return false;
    w.out[length_at] = static_cast<std::uint8_t>(length >> 8);
    w.out[length_at + 1] = static_cast<std::uint8_t>(length);
    return true;
}

}  // namespace

std::optional<Message> read(std::span<const std::uint8_t> packet) {
    if (packet.size() > max_packet) return std::nullopt;
    Reader r(packet);
    Message m;
    std::uint16_t flags, qd, an, ns, ar;
    if (!r.u16(m.id) || !r.u16(flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar)) return std::nullopt;
    if ((flags >> 11 & 0xf) != 0) return std::nullopt;  // only standard queries (RFC 6762 section 18.3)
    m.response = flags & 0x8000;
    for (int i = 0; i < qd; ++i) {
        Question q;
        std::uint16_t klass;
        if (!r.name(q.name) || !r.u16(q.type) || !r.u16(klass)) return std::nullopt;
        q.unicast_response = klass & 0x8000;
        // A question of another class is read to its end, so that the next one starts at the right
        // place, and then left out.
        if ((klass & 0x7fff) == class_in || (klass & 0x7fff) == 255) m.questions.push_back(std::move(q));
    }
    // The three sections are laid out alike and read as one run. A count larger than the packet
    // holds ends in a failed read.
    for (int i = 0, n = an + ns + ar; i < n; ++i) {
        Record rec;
        bool keep = false;
        if (!read_record(r, rec, keep)) return std::nullopt;
        if (keep) m.records.push_back(std::move(rec));
    }
    return m;
}

std::optional<std::vector<std::uint8_t>> write(const Message& message) {
    Writer w;
    w.u16(message.id);
    w.u16(message.response ? 0x8400 : 0);  // a response is authoritative
    w.u16(static_cast<std::uint16_t>(message.questions.size()));
    // All records go into the answer section, whichever section they were read from.
    w.u16(static_cast<std::uint16_t>(message.records.size()));
    w.u16(0);
    w.u16(0);
    for (const auto& q : message.questions) {
        if (!w.name(q.name)) return std::nullopt;
        w.u16(q.type);
        w.u16(static_cast<std::uint16_t>(class_in | (q.unicast_response ? 0x8000 : 0)));
    }
    for (const auto& rec : message.records) {
        if (!write_record(w, rec)) return std::nullopt;
    }
    if (w.out.size() > max_packet) return std::nullopt;
    // A member is not moved by a plain return, so without the move the bytes would be copied.
    return std::move(w.out);
}

// Compares the texts as they stand, so the final dot matters: "abc.local" and "abc.local." differ.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && common::ascii_lower(a) == common::ascii_lower(b);
}

// An invalid name and the root both give an empty text.
std::string first_label(std::string_view name) {
    auto labels = labels_of(name);
    if (!labels || labels->empty()) return {};
    return (*labels)[0];
}

// Steps over the character after a backslash, so "a\.b.local." gives "local.". The result is a
// view into `name` and must not outlive it; it is empty when nothing follows the first label.
std::string_view after_first_label(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\') {
            ++i;
        } else if (name[i] == '.') {
            return name.substr(i + 1);
        }
    }
    return {};
}

// Just the label is escaped; `name` must already be in escaped form. The label's length is not
// checked until write encodes it.
std::string prepend_label(std::string_view label, std::string_view name) {
    return escaped(label) + "." + std::string(name);
}

}  // namespace zelk::mdns
