// command.h — a row of the command table: a command's name, where it runs, and its function.
//
// Rows are made only by the three constructors, each of which says where the command runs:
//   on_main  on the GTK main thread, before the dispatcher returns; for quick work and window access;
//   on_pool  on the blocking pool, for file, database and other blocking work;
//   on_io    a coroutine on the run time, for commands that really await (streams, sockets, the user).
// Main-thread and pool functions return their answer and the dispatcher sends it; only run-time coroutines answer
// by hand. A function of the wrong kind for its constructor does not compile. Every name is 8 to 25 bytes long,
// which the dispatcher relies on to turn away other names without a look at the table.
#pragma once

#include "ipc/call.h"

#include <asio/awaitable.hpp>

#include <memory>
#include <string_view>

namespace ipc {

enum class Runs { main, pool, io };

using ReturnsAnswer = Result<Answer> (*)(Call&);
using Awaits = asio::awaitable<void> (*)(std::shared_ptr<Call>);

inline constexpr std::size_t min_name_length = 8;
inline constexpr std::size_t max_name_length = 25;

class Command {
public:
    std::string_view name() const { return name_; }
    Runs runs() const { return runs_; }
    ReturnsAnswer returns_answer() const { return returns_answer_; }
    Awaits awaits() const { return awaits_; }

private:
    friend constexpr Command on_main(std::string_view, ReturnsAnswer);
    friend constexpr Command on_pool(std::string_view, ReturnsAnswer);
    friend constexpr Command on_io(std::string_view, Awaits);
    constexpr Command(std::string_view name, Runs runs, ReturnsAnswer returns_answer, Awaits awaits)
        : name_(name), runs_(runs), returns_answer_(returns_answer), awaits_(awaits) {}

    std::string_view name_;
    Runs runs_;
    ReturnsAnswer returns_answer_;
    Awaits awaits_;
};

constexpr Command on_main(std::string_view name, ReturnsAnswer fn) { return Command(name, Runs::main, fn, nullptr); }
constexpr Command on_pool(std::string_view name, ReturnsAnswer fn) { return Command(name, Runs::pool, fn, nullptr); }
constexpr Command on_io(std::string_view name, Awaits fn) { return Command(name, Runs::io, nullptr, fn); }

}  // namespace ipc
