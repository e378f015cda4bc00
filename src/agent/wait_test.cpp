// Waits of a task that runs on the main loop, where connections are served: a change on another thread wakes it,
// the deadline ends it, and both resume it on the main loop's thread.
#include "agent/wait.h"
#include "platform/ui.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <thread>

namespace agent::wait {
namespace {

using namespace std::chrono_literals;

struct Woken {
    bool ready;
    std::thread::id thread;
    Clock::duration took;
};

asio::awaitable<Woken> wait_on_loop(std::shared_ptr<Waitable> waitable, Clock::duration limit) {
    auto begun = Clock::now();
    bool ready = co_await until(std::move(waitable), begun + limit);
    co_return Woken{ready, std::this_thread::get_id(), Clock::now() - begun};
}

Woken run(std::shared_ptr<Waitable> waitable, Clock::duration limit) {
    auto woken =
        asio::co_spawn(platform::main_loop::Executor{}, wait_on_loop(std::move(waitable), limit), asio::use_future);
    auto give_up = Clock::now() + 10s;
    while (woken.wait_for(0s) != std::future_status::ready && Clock::now() < give_up) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(100us);
    }
    return woken.get();
}

TEST(WaitOnTheMainLoop, AnotherThreadsChangeWakesItAndTheDeadlineEndsIt) {
    auto slot = std::make_shared<Slot<int>>();
    std::thread setter([slot] {
        std::this_thread::sleep_for(20ms);
        slot->set(7);
    });
    auto woken = run(slot, 30s);
    setter.join();
    EXPECT_TRUE(woken.ready);
    EXPECT_EQ(woken.thread, std::this_thread::get_id());
    EXPECT_LT(woken.took, 10s);
    EXPECT_EQ(slot->take(), 7);

    auto never = std::make_shared<Signal>();
    woken = run(never, 50ms);
    EXPECT_FALSE(woken.ready);
    EXPECT_GE(woken.took, 50ms);
    EXPECT_EQ(woken.thread, std::this_thread::get_id());

    auto fired = std::make_shared<Signal>();
    fired->fire();
    EXPECT_TRUE(run(fired, 30s).ready);
}

// On the loop's own thread a slot's value resumes its waiter inside `set`, so an answer is written in the turn it
// came in; a dropped slot (a reload) and every other change wait for the loop's next turn.
TEST(WaitOnTheMainLoop, AValueSetOnTheLoopsThreadResumesTheWaiterAtOnceADropAtTheNextTurn) {
    platform::ui::mark_main_thread();
    for (bool drop : {false, true}) {
        auto slot = std::make_shared<Slot<int>>();
        std::optional<Slot<int>::Sender> sender(std::in_place, slot);
        auto woken = asio::co_spawn(platform::main_loop::Executor{}, wait_on_loop(slot, 30s), asio::use_future);
        for (int i = 0; i < 5; ++i) g_main_context_iteration(nullptr, FALSE);
        ASSERT_NE(woken.wait_for(0s), std::future_status::ready);
        if (drop) {
            sender.reset();
        } else {
            sender->send(7);
        }
        EXPECT_EQ(woken.wait_for(0s) == std::future_status::ready, !drop) << (drop ? "dropped" : "set");
        auto give_up = Clock::now() + 10s;
        while (woken.wait_for(0s) != std::future_status::ready && Clock::now() < give_up) {
            g_main_context_iteration(nullptr, FALSE);
        }
        EXPECT_TRUE(woken.get().ready);
        EXPECT_EQ(slot->take(), drop ? std::nullopt : std::optional<int>(7));
    }
}

}  // namespace
}  // namespace agent::wait
