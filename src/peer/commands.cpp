// commands.cpp — the `zelk_call` row, between the IPC frame and the peer dispatcher.
//
// The page is the caller: the op, every key, the secret key and every payload byte are outside input, which the
// dispatcher and the node check; this row only decodes the frame and finds the op.
#include "peer/commands.h"

#include "peer/dispatch.h"

namespace zelk {
namespace {

using ipc::Call;

asio::awaitable<void> zelk_call(std::shared_ptr<Call> call) {
    auto dispatcher = call->app().state<dispatch::Dispatcher>();
    if (!dispatcher) co_return call->answer(common::fail("the peer node is not running"));
    auto frame = call->frame();
    if (!frame) co_return call->answer(std::move(frame).failure());
    const auto& header = frame->header;
    auto op = header.is_object() ? header.find("op") : header.end();
    if (!header.is_object() || op == header.end() || !op->is_string()) {
        co_return call->answer(common::fail("missing op"));
    }
    dispatcher->call(op->get<std::string>(), header, std::string(frame->body()), [call](Result<dispatch::Reply> reply) {
        if (!reply) return call->answer(std::move(reply).failure());
        call->answer(ipc::frame(reply->header, std::move(reply->body)));
    });
}

constexpr ipc::Command rows[] = {
    ipc::on_io("zelk_call", zelk_call),
};

}  // namespace

std::span<const ipc::Command> commands() { return rows; }

}  // namespace zelk
