// The main loop as an executor: where and in which order its tasks run, and its waits for a time and for a socket.
// Each test iterates GLib's default context on its own thread, as the GTK main thread does.
#include "platform/main_loop.h"

#include "platform/ui.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <thread>
#include <vector>

namespace platform::main_loop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Iterates the default context until `done` is ready, at most five seconds.
template <class T>
bool iterate_until(std::future<T>& done) {
    auto give_up = Clock::now() + 5s;
    while (done.wait_for(0s) != std::future_status::ready) {
        if (Clock::now() > give_up) return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(100us);
    }
    return true;
}

TEST(MainLoop, TasksRunOnTheIteratingThreadInPostingOrderNeverInline) {
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    Executor executor;
    asio::post(executor, [&] {
        order.push_back(1);
        threads.push_back(std::this_thread::get_id());
    });
    std::thread([&] {
        asio::post(executor, [&] {
            order.push_back(2);
            threads.push_back(std::this_thread::get_id());
        });
    }).join();
    asio::post(executor, [&] {
        order.push_back(3);
        threads.push_back(std::this_thread::get_id());
    });
    EXPECT_TRUE(order.empty());

    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(MainLoop, DispatchOnTheMainThreadRunsAtOnceAndOnlyTheLoopsExecutorSaysItRunsThere) {
    ui::mark_main_thread();
    asio::any_io_executor executor = Executor{};
    bool dispatched = false, posted = false;
    asio::dispatch(executor, [&] { dispatched = true; });
    asio::post(executor, [&] { posted = true; });
    EXPECT_TRUE(dispatched);
    EXPECT_FALSE(posted);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_TRUE(posted);

    asio::io_context io;
    EXPECT_TRUE(runs(executor));
    EXPECT_TRUE(runs(asio::prefer(executor, asio::execution::blocking.possibly)));
    EXPECT_FALSE(runs(io.get_executor()));
    EXPECT_FALSE(runs(asio::make_strand(io)));
}

// How long one alarm's wait took, with `cancel_after` (if given) cancelling it from a posted task meanwhile.
asio::awaitable<Clock::duration> wait_for_alarm(Clock::duration until, std::optional<Clock::duration> cancel_after,
                                                bool cancel_first) {
    auto begun = Clock::now();
    auto alarm = std::make_shared<Alarm>(begun + until);
    if (cancel_first) alarm->cancel();
    if (cancel_after) {
        std::thread([alarm, cancel_after] {
            std::this_thread::sleep_for(*cancel_after);
            asio::post(Executor{}, [alarm] { alarm->cancel(); });
        }).detach();
    }
    co_await alarm->async_wait(asio::use_awaitable);
    co_return Clock::now() - begun;
}

TEST(MainLoop, AnAlarmEndsItsWaitAtItsDeadlineOrWhenCancelled) {
    struct Case {
        const char* what;
        Clock::duration deadline;
        std::optional<Clock::duration> cancel_after;
        bool cancel_first;
        Clock::duration at_least, below;
    };
    const Case cases[] = {
        {"deadline", 60ms, {}, false, 60ms, 3s},
        {"cancelled meanwhile", 30s, 20ms, false, 20ms, 3s},
        {"cancelled before the wait", 30s, {}, true, 0ms, 1s},
        {"deadline already passed", -1s, {}, false, 0ms, 1s},
    };
    for (const auto& c : cases) {
        auto took =
            asio::co_spawn(Executor{}, wait_for_alarm(c.deadline, c.cancel_after, c.cancel_first), asio::use_future);
        ASSERT_TRUE(iterate_until(took)) << c.what;
        auto elapsed = took.get();
        EXPECT_GE(elapsed, c.at_least) << c.what;
        EXPECT_LT(elapsed, c.below) << c.what;
    }
}

// What a reader finds once `async_ready` lets it go on.
asio::awaitable<std::string> read_when_ready(int fd) {
    co_await async_ready(fd, false, asio::use_awaitable);
    char buffer[16];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    co_return n < 0 ? std::string("failed") : std::string(buffer, static_cast<std::size_t>(n));
}

TEST(MainLoop, ASocketWaitEndsWithDataOrTheOtherEndsHangUp) {
    for (bool hang_up : {false, true}) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        auto read = asio::co_spawn(Executor{}, read_when_ready(pair[0]), asio::use_future);
        for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
        EXPECT_NE(read.wait_for(0s), std::future_status::ready) << "nothing to read yet";
        if (hang_up) {
            ::close(pair[1]);
        } else {
            ASSERT_EQ(::send(pair[1], "line", 4, MSG_NOSIGNAL), 4);
        }
        ASSERT_TRUE(iterate_until(read));
        EXPECT_EQ(read.get(), hang_up ? "" : "line");
        ::close(pair[0]);
        if (!hang_up) ::close(pair[1]);
    }
}

}  // namespace
}  // namespace platform::main_loop
