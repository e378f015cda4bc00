// runtime.h — the asynchronous run time and the blocking pool.
//
// `io()` is one asio::io_context run by a few threads: command coroutines, sockets and timers live there.
// `blocking()` is a thread pool for file, database and blocking network work, so neither the main thread nor the
// run time's threads ever wait on a disk or a peer. Both start on first use and are never torn down: the program
// has no shutdown sequence, and a pool that joined its threads at exit could hold the process open.
#pragma once

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <utility>

namespace platform::runtime {

asio::io_context& io();
asio::thread_pool& blocking();

// Blocking work for a command coroutine goes here through a plain callback that answers the call itself, not
// through a co_await of the work: g++ 12 destroys a lambda that crosses coroutine frames twice.
template <class F>
void spawn_blocking(F&& work) {
    asio::post(blocking(), std::forward<F>(work));
}

}  // namespace platform::runtime
