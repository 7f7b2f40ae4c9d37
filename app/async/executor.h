// Executors run posted work. The application's main executor runs everything first in, first out on
// one thread; coroutines of this kit resume only through the executor of the task they belong to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace velunor::async {

class Executor {
public:
    virtual ~Executor() = default;
    // Queues work; callable from any thread. Work runs in the order it was posted.
    virtual void post(std::function<void()> work) = 0;

    // The executor whose work is running on the calling thread, or nullptr.
    static Executor* current();

protected:
    // Implementations run each work item through this, so current() is right while it runs.
    void runItem(const std::function<void()>& work);
};

// Runs work only when told to, on the thread that tells it. Used as the main executor in tests and
// by tools without an event loop.
class ManualExecutor final : public Executor {
public:
    ManualExecutor() = default;
    // Drops the work still queued, and whatever dropping it queues in turn (a task it ends may wake
    // others); nothing runs.
    ~ManualExecutor() override;
    ManualExecutor(const ManualExecutor&) = delete;
    ManualExecutor& operator=(const ManualExecutor&) = delete;

    void post(std::function<void()> work) override;

    // Runs the oldest queued item; false when the queue was empty.
    bool runOne();
    // Runs items until the queue is empty, including items posted meanwhile; returns how many ran.
    std::size_t runUntilIdle();
    // Runs items as they arrive until done() holds or the timeout passes (waiting for work posted by
    // other threads); returns whether done() held.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    std::size_t pendingCount() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::function<void()>> queue_;
};

}  // namespace velunor::async
