// node.h — what the dispatcher asks of a bound peer node, so its operation table runs the same over the QUIC node
// and over a test's fake.
//
// A node is shared: the dispatcher's slot holds one reference and every operation in flight holds its own, so a
// replaced node lives until the last of them ends. Stream ids are "i1", "i2", ... per node, never reused. Texts of
// failures are the node's own and go to the page unchanged. Every method may be called from any thread; each
// completion (`Done`) is called exactly once, on any thread.
#pragma once

#include "common/json.h"
#include "peer/ids.h"
#include "peer/ticket.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

template <class T>
using Done = std::function<void(Result<T>)>;

inline constexpr std::string_view default_alpn = "dremmodb/sync-v5";

struct OpenedStream {
    std::string id;
    std::string remote_endpoint_id;  // 64 lower-case hexadecimal digits
};

class Node {
public:
    virtual ~Node() = default;

    virtual Id endpoint_id() const = 0;
    // The port of the first bound IPv4 socket.
    virtual std::optional<std::uint16_t> port() const = 0;
    // What the dispatcher's reuse rule compares; the key in constant time.
    virtual bool bound_with(const SecretKey& key) const = 0;
    virtual bool lan_only() const = 0;
    virtual bool mdns() const = 0;

    virtual common::json::Value status() const = 0;
    virtual Result<std::string> ticket() const = 0;
    virtual Result<void> listen(const std::string& alpn) = 0;
    virtual Result<void> unlisten(const std::string& alpn) = 0;
    // The next inbound stream of the ALPN's listener; none when there is no listener or it was removed.
    virtual void accept(const std::string& alpn, Done<std::optional<OpenedStream>> done) = 0;
    virtual void connect(EndpointAddr peer, const std::string& alpn, Done<OpenedStream> done) = 0;
    // One whole message; none at the end of the stream.
    virtual void read(const std::string& id, Done<std::optional<std::string>> done) = 0;
    // One message of at most wire::max_message bytes (the caller has checked).
    virtual void write(const std::string& id, std::string payload, Done<void> done) = 0;
    virtual Result<void> close(const std::string& id) = 0;
    virtual Result<common::json::Value> info(const std::string& id) const = 0;
    virtual Result<bool> set_lan_hint(std::string_view id, const std::vector<std::string>& addresses) = 0;
    // Every stream closed with linger and every listener removed; waiting accepts answer none.
    virtual Result<void> reset() = 0;
    // The node's end: discovery stopped, reset, its endpoint closed; `done` once the close has finished.
    virtual void retire(std::function<void()> done) = 0;
};

struct BindRequest {
    SecretKey key;
    bool mdns = true;
    bool lan_only = false;
};
using Bind = std::function<void(BindRequest, Done<std::shared_ptr<Node>>)>;

}  // namespace zelk
