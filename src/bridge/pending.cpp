#include "bridge/pending.h"

#include "common/json.h"

#include <cstdint>

namespace bridge {
namespace json = common::json;
namespace {

bool is_white_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view reason_text(LinkLoss why) {
    return why == LinkLoss::gateway_ended ? "Tolvo ended the connection" : "lost the connection to Tolvo";
}

}  // namespace

bool is_blank(std::string_view line) {
    for (std::size_t i = 0; i < line.size();) {
        const auto lead = static_cast<unsigned char>(line[i]);
        const std::size_t n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (i + n > line.size()) return false;
        std::uint32_t c = n == 1 ? lead : lead & (0xFF >> (n + 1));
        for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
        if (!is_white_space(c)) return false;
        i += n;
    }
    return true;
}

std::string link_loss_answer(std::string_view id_key, std::string_view method, LinkLoss why) {
    std::string message = "Tolvo Desktop: " + std::string(reason_text(why));
    if (method == "tools/call") {
        message +=
            " before the answer arrived. The call may or may not have run; check the current state before "
            "retrying.";
    } else {
        message += ".";
    }
    auto id = json::parse(id_key);
    json::Value answer;
    answer["error"] = {{"code", -32603}, {"message", std::move(message)}};
    answer["id"] = id ? std::move(id).value() : json::Value(nullptr);
    answer["jsonrpc"] = "2.0";
    return json::dump(answer);
}

void PendingRequests::client_line(std::string_view line) {
    auto message = json::parse(line);
    if (!message || !message->is_object()) return;
    auto id = message->find("id");
    auto method = message->find("method");
    if (id == message->end() || method == message->end() || !method->is_string()) return;
    entries_.insert_or_assign(json::dump(*id), method->get<std::string>());
}

void PendingRequests::gateway_line(std::string_view line) {
    auto message = json::parse(line);
    if (!message || !message->is_object() || message->contains("method")) return;
    auto id = message->find("id");
    if (id != message->end()) entries_.erase(json::dump(*id));
}

std::vector<std::string> PendingRequests::fail_all(LinkLoss why) {
    std::vector<std::string> answers;
    answers.reserve(entries_.size());
    for (const auto& [key, method] : entries_) answers.push_back(link_loss_answer(key, method, why));
    entries_.clear();
    return answers;
}

}  // namespace bridge
