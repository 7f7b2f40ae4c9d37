// One item at a time, in the order posted, on another executor: a worker pool's threads would run
// its items side by side.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "app/async/executor.h"

namespace velunor::async {

class SerialQueue final : public Executor {
public:
    // target must outlive the work posted here; the queue itself may go first.
    explicit SerialQueue(Executor& target);
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Work must not throw.
    void post(std::function<void()> work) override;

private:
    struct State {
        Executor* target = nullptr;
        std::mutex mutex;
        std::deque<std::function<void()>> queue;
        bool scheduled = false;  // an item is on the target, running or waiting to
    };
    static void runNext(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

}  // namespace velunor::async
