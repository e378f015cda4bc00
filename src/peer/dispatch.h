// dispatch.h — the page's peer operations: one process-wide Dispatcher that owns the live node and runs each op of
// a `zelk_call` on it.
//
// The node slot sits behind a fair asynchronous lock. Every op but "bind" holds it only to copy the reference,
// then works on its copy; "bind" holds it for its whole run (closing an old node, binding a new one), so ops that
// arrive meanwhile wait and then see the new node. A bind with the same key, the same lanOnly and no new wish for
// mDNS reuses the node after a reset; any other bind retires the old node first, and a failed bind leaves the
// slot empty. Within an op the checks run in a fixed order (the key length before anything; the node, then the
// keys; for "write" the size before the stream), which decides which failure the page sees.
//
// `call` may be called from any thread; its completion runs on any thread, exactly once.
#pragma once

#include "common/async_lock.h"
#include "common/json.h"
#include "peer/node.h"

#include <asio/any_io_executor.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace zelk::dispatch {

struct Reply {
    common::json::Value header;
    std::string body;
};

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
public:
    // The lock's continuations run on `executor`; `bind` makes new nodes.
    Dispatcher(asio::any_io_executor executor, Bind bind) : executor_(std::move(executor)), bind_(std::move(bind)) {}

    // Runs `op` (compared exactly) with the request header and body.
    void call(std::string_view op, const common::json::Value& header, std::string body, Done<Reply> done);

private:
    using Slot = std::function<void(std::shared_ptr<Node>)>;
    // The node or none, with the lock released at once.
    void current(Slot then);
    // The same, failing with "Zelk is not bound yet" without a node.
    void endpoint(Done<Reply> done, Slot then);
    void bind(const common::json::Value& header, std::string body, Done<Reply> done);

    asio::any_io_executor executor_;
    Bind bind_;
    std::shared_ptr<common::AsyncLock> lock_ = common::AsyncLock::make();
    std::shared_ptr<Node> node_;  // under lock_
};

// The ALPN of the header: its "alpn" string, or the default for none, another type or "".
std::string alpn(const common::json::Value& header);
// The string under `name`, or "missing {name}"; "" passes.
Result<std::string> arg_str(const common::json::Value& header, std::string_view name);

}  // namespace zelk::dispatch
