#pragma once

// Blocks until a callback-style operation answers: `start` is given the completion and must call it exactly once,
// on any thread. For programs driving the node from their own thread (test and benchmark programs).

#include <future>
#include <memory>
#include <utility>

namespace testing_support {

template <class T, class Start>
T wait_for(Start start) {
    auto promise = std::make_shared<std::promise<T>>();
    auto f = promise->get_future();
    start([promise](T value) { promise->set_value(std::move(value)); });
    return f.get();
}

}  // namespace testing_support
