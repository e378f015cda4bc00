/*
 * Turns an incoming invoke into a Call and runs the table row whose name matches it. The Call
 * takes over the request and its resolver, and the command function then pulls arguments or a
 * frame out of it and answers through it. A sync command borrows a Call on the stack, while an
 * async one shares ownership of it with the coroutine's completion handler.
 */
#include "app/dispatch.h"

#include "platform/runtime.h"

#include <asio/co_spawn.hpp>

#include <exception>

namespace dispatch {

// The returned pointer leads into args_, so it is valid only as long as the Call lives.
Result<const common::json::Value*> Call::lookup(std::string_view key) {
    if (invoke_.bytes_body) {
        return common::fail(invalid(key, "command " + invoke_.command + " expected a value for key " +
                                             std::string(key) + " but the IPC call used a bytes payload"));
    }
    // The body is parsed on the first lookup and the result kept, failure included, so later keys
    // report the same parse error without a second parse.
    if (!args_) args_ = common::json::parse(invoke_.body);
    if (!*args_) return common::fail(invalid(key, args_->error()));
    const auto& object = args_->value();
    // A body such as [] is valid JSON without keys, so each key counts as absent.
    if (!object.is_object()) return static_cast<const common::json::Value*>(nullptr);
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

std::string Call::invalid(std::string_view key, const std::string& reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + invoke_.command + "`: " + reason;
}

// Consumes the body: the bytes are moved out and decoded in place, so a command can take its frame
// once.
Result<store::Frame> Call::frame() {
    auto bytes = store::payload_bytes(invoke_.bytes_body, std::move(invoke_.body));
    invoke_.body.clear();
    if (!bytes) return common::fail(bytes.error());
    return store::Frame::decode_in_place(std::move(bytes).value());
}

bool dispatch(std::span<const Command> table, platform::App& app, platform::Invoke invoke,
              platform::InvokeResolver resolver) {
    // Every name is 8 to 25 bytes long; anything else is unknown without a look at the table.
    if (invoke.command.size() < 8 || invoke.command.size() > 25) return false;
    const Command* command = nullptr;
    for (const auto& c : table) {
        if (c.name == invoke.command) {
            command = &c;
            break;
        }
    }
    // Returning here leaves the resolver unused, and it is dropped with the parameters.
    if (!command) return false;

    if (command->runs == Runs::sync) {
        // This Call ends with the block, so a sync command must not keep a reference to it.
        Call call(app, std::move(invoke), std::move(resolver));
        command->sync(call);
        return true;
    }
    auto call = std::make_shared<Call>(app, std::move(invoke), std::move(resolver));
    // The handler holds its own pointer to the Call, so an exception that leaves the coroutine can
    // still be answered. After a normal end it does nothing, because the coroutine has to answer
    // by itself.
    asio::co_spawn(platform::runtime::io(), command->async(call), [call](std::exception_ptr failure) {
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            call->fail(e.what());
        } catch (...) {
            call->fail("the command ended abnormally");
        }
    });
    return true;
}

}  // namespace dispatch
