#include "platform/runtime.h"

#include <asio/executor_work_guard.hpp>

#include <thread>
#include <vector>

namespace platform::runtime {

asio::io_context& io() {
    static auto* ctx = [] {
        auto* c = new asio::io_context();
        auto* guard = new asio::executor_work_guard<asio::io_context::executor_type>(c->get_executor());
        (void)guard;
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
