#include "platform/runtime.h"

#include <asio/executor_work_guard.hpp>

#include <thread>
#include <vector>

namespace platform::runtime {

namespace {

// Never destroyed; the guard, never released, keeps the context from running out of work.
struct Io {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
};

}  // namespace

asio::io_context& io() {
    static auto* ctx = [] {
        auto* c = &(new Io())->context;
        for (int i = 0; i < 4; ++i) std::thread([c] { c->run(); }).detach();
        return c;
    }();
    return *ctx;
}

asio::thread_pool& blocking() {
    static auto* pool = new asio::thread_pool(16);
    return *pool;
}

}  // namespace platform::runtime
