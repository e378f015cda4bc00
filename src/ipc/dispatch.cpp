/*
 * Matches an invoke to a table row by exact name, then moves it with its resolver into a Call and
 * runs the row's function where its Runs value says. An exception from any of the three kinds of
 * command ends as a failure answer, worded by failure_text.
 */
#include "ipc/dispatch.h"

#include "platform/runtime.h"

#include <asio/co_spawn.hpp>

#include <exception>

namespace ipc {
namespace {

// An exception_ptr cannot be inspected directly, so it is rethrown to reach what().
std::string failure_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "the command ended abnormally";
    }
}

Result<Answer> run_guarded(ReturnsAnswer fn, Call& call) {
    try {
        return fn(call);
    } catch (...) {
        return common::fail(failure_text(std::current_exception()));
    }
}

}  // namespace

bool dispatch(std::span<const Command> table, platform::App& app, platform::Invoke invoke,
              platform::InvokeResolver resolver) {
    if (invoke.command.size() < min_name_length || invoke.command.size() > max_name_length) return false;
    const Command* command = nullptr;
    for (const auto& c : table) {
        if (c.name() == invoke.command) {
            command = &c;
            break;
        }
    }
    if (!command) return false;

    switch (command->runs()) {
        case Runs::main: {
            // The function finishes before dispatch returns, so this Call can live on the stack.
            Call call(app, std::move(invoke), std::move(resolver));
            call.answer(run_guarded(command->returns_answer(), call));
            return true;
        }
        case Runs::pool: {
            auto call = std::make_shared<Call>(app, std::move(invoke), std::move(resolver));
            platform::runtime::spawn_blocking(
                [call, fn = command->returns_answer()] { call->answer(run_guarded(fn, *call)); });
            return true;
        }
        case Runs::io: {
            auto call = std::make_shared<Call>(app, std::move(invoke), std::move(resolver));
            // The handler's own reference keeps the Call alive after the coroutine has ended, so
            // an exception can still be answered; a normal end sends nothing here.
            asio::co_spawn(platform::runtime::io(), command->awaits()(call), [call](std::exception_ptr failure) {
                if (failure) call->answer(common::fail(failure_text(failure)));
            });
            return true;
        }
    }
    return false;
}

}  // namespace ipc
