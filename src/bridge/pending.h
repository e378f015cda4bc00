// pending.h — the client requests that still wait for the gateway's answer, and the answers the bridge gives them
// itself when the link to Tolvo breaks.
//
// The bridge relays every line unchanged and speaks no MCP; it only looks into lines. A client line that is one
// JSON object with an "id" (any type) and a string "method" is a request: it is entered under the compact JSON
// text of its id (7 and "7" are different keys, a later request with the same id replaces the earlier entry). A
// gateway line that is one JSON object with an "id" and no "method" is a response and settles the entry of its id.
// Everything else (notifications, batches, the client's answers to the gateway, lines that are not JSON) is
// relayed without being looked at again. Entries leave only through a response or `fail_all`, so an agent client
// never waits forever on a request that the gateway can no longer answer.
//
// Used by the relay loop only, on the program's one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace bridge {

// Why the link broke: the gateway's side ended (or could not be read), or writing to the socket failed.
enum class LinkLoss { gateway_ended, write_failed };

// True for an empty line and one of Unicode White_Space characters only; such a client line is not relayed.
// The line is well-formed UTF-8 (the line reader refuses anything else).
bool is_blank(std::string_view line);

// The bridge's own answer to one pending request, as one line without its line feed: a JSON-RPC error of code
// -32603 whose "id" is the recorded key read back as JSON (null when it does not read).
std::string link_loss_answer(std::string_view id_key, std::string_view method, LinkLoss why);

class PendingRequests {
public:
    // A line that the client wrote (and that is being sent to the gateway).
    void client_line(std::string_view line);
    // A line that the gateway wrote (and that is being passed to the client).
    void gateway_line(std::string_view line);
    // Empties the table and gives one answer line per entry, in no particular order.
    std::vector<std::string> fail_all(LinkLoss why);

    std::size_t size() const { return entries_.size(); }
    bool contains(std::string_view id_key) const { return entries_.count(std::string(id_key)) != 0; }

private:
    std::unordered_map<std::string, std::string> entries_;  // compact JSON text of "id" -> "method"
};

}  // namespace bridge
