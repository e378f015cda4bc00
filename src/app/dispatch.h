// dispatch.h — the command dispatcher: finds an admitted command by name, decodes its arguments and answers once.
//
// A command is a row of a table: its name, where it runs and its function. Sync commands run on the main thread
// before `dispatch` returns and must be quick; async ones are coroutines on the run time, which hand file and
// database work to the blocking pool. Arguments come by key from the page's JSON object (outside input); every
// decoding failure reads "invalid args `{key}` for command `{name}`: {reason}". A Call answers exactly once: the
// first answer counts and the window shell drops the rest.
#pragma once

#include "app/frame.h"
#include "common/json.h"
#include "common/result.h"
#include "platform/app.h"

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dispatch {

class Call {
public:
    Call(platform::App& app, platform::Invoke invoke, platform::InvokeResolver resolver)
        : app_(app), invoke_(std::move(invoke)), resolver_(std::move(resolver)) {}

    platform::App& app() const { return app_; }
    const platform::Invoke& invoke() const { return invoke_; }

    // The argument under `key`; absent (or null for an optional one) is a failure for `arg` and none for `optional`.
    template <class T>
    Result<T> arg(std::string_view key) {
        auto value = lookup(key);
        if (!value) return common::fail(value.error());
        if (!*value) return common::fail(invalid(key, "command " + invoke_.command + " missing required key " +
                                                          std::string(key)));
        return convert<T>(key, **value);
    }
    template <class T>
    Result<std::optional<T>> optional(std::string_view key) {
        auto value = lookup(key);
        if (!value) return common::fail(value.error());
        if (!*value || (*value)->is_null()) return std::optional<T>();
        auto converted = convert<T>(key, **value);
        if (!converted) return common::fail(converted.error());
        return std::optional<T>(std::move(converted).value());
    }

    // The request body of a frame command, decoded into a frame.
    Result<store::Frame> frame();

    void null() const { resolver_.json("null"); }
    void json(const common::json::Value& value) const { resolver_.json(common::json::dump(value)); }
    // A reply frame, its body sent as it is, behind the encoded header.
    void frame(const common::json::Value& header, std::string body) const {
        resolver_.bytes(store::Frame::encode_head(header), std::move(body));
    }
    void bytes(std::string data) const { resolver_.bytes(std::move(data)); }
    void fail(std::string_view text) const { resolver_.fail_text(text); }
    void fail_json(const common::json::Value& value) const { resolver_.fail(common::json::dump(value)); }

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

enum class Runs { sync, async };

struct Command {
    std::string_view name;
    Runs runs;
    void (*sync)(Call&) = nullptr;
    asio::awaitable<void> (*async)(std::shared_ptr<Call>) = nullptr;
};

// Runs the command of that name from `table`; false (nothing answered) when the name is not in it.
bool dispatch(std::span<const Command> table, platform::App& app, platform::Invoke invoke,
              platform::InvokeResolver resolver);

}  // namespace dispatch
