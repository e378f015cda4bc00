// call.h — one page command in flight: who sent it, its arguments, and (for commands on the run time) its answer.
//
// Arguments come by key from the page's JSON object; they are outside input, and every decoding failure reads
// "invalid args `{key}` for command `{name}`: {reason}". A frame command's body is decoded with `frame()`.
// Main-thread and pool commands only read a Call and return their answer; a command on the run time answers by
// hand with `answer`, exactly once: the first answer counts and the window shell drops the rest. A Call is used by
// one thread at a time.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "ipc/answer.h"
#include "ipc/frame.h"
#include "platform/app.h"

#include <optional>
#include <string>
#include <string_view>

namespace ipc {

class Call {
public:
    Call(platform::App& app, platform::Invoke invoke, platform::InvokeResolver resolver)
        : app_(app), invoke_(std::move(invoke)), resolver_(std::move(resolver)) {}

    platform::App& app() const { return app_; }
    const platform::Invoke& invoke() const { return invoke_; }

    // The argument under `key`; absent (or null for an optional one) is a failure for `arg` and none for `optional`.
    template <class T>
    Result<T> arg(std::string_view key) {
        auto value = TRY(lookup(key));
        if (!value) {
            return common::fail(
                invalid(key, "command " + invoke_.command + " missing required key " + std::string(key)));
        }
        return convert<T>(key, *value);
    }
    template <class T>
    Result<std::optional<T>> optional(std::string_view key) {
        auto value = TRY(lookup(key));
        if (!value || value->is_null()) return std::optional<T>();
        return std::optional<T>(TRY(convert<T>(key, *value)));
    }

    // The request body of a frame command, decoded into a frame. Takes the body over: call it once.
    Result<Frame> frame();

    // For commands on the run time only: sends the one answer.
    void answer(Result<Answer> answer) const { Answer::send(resolver_, std::move(answer)); }

private:
    // The value under `key`, null when absent; fails for a bytes payload or a body that is not JSON.
    Result<const common::json::Value*> lookup(std::string_view key);
    std::string invalid(std::string_view key, const std::string& reason) const;
    template <class T>
    Result<T> convert(std::string_view key, const common::json::Value& value) const {
        auto decoded = common::json::decode<T>(value);
        if (!decoded) return common::fail(invalid(key, decoded.error()));
        return decoded;
    }

    platform::App& app_;
    platform::Invoke invoke_;
    platform::InvokeResolver resolver_;
    std::optional<Result<common::json::Value>> args_;
};

}  // namespace ipc
