#include "app/async/executor.h"

namespace velunor::async {

namespace {
thread_local Executor* runningExecutor = nullptr;
}

Executor* Executor::current() { return runningExecutor; }

void Executor::runItem(const std::function<void()>& work) {
    Executor* previous = runningExecutor;
    runningExecutor = this;
    struct Restore {
        Executor* previous;
        ~Restore() { runningExecutor = previous; }
    } restore{previous};
    work();
}

ManualExecutor::~ManualExecutor() {
    while (true) {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex_);
            dropped.swap(queue_);
        }
        if (dropped.empty()) return;
        dropped.clear();  // outside the lock: destroying a step may post another
    }
}

void ManualExecutor::post(std::function<void()> work) {
    // Notified under the lock: once the work is queued, the thread running it may be done with the
    // executor and destroy it, and only the lock keeps that from happening before this call is done.
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    arrived_.notify_all();
}

bool ManualExecutor::runOne() {
    std::function<void()> work;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return false;
        work = std::move(queue_.front());
        queue_.pop_front();
    }
    runItem(work);
    return true;
}

std::size_t ManualExecutor::runUntilIdle() {
    std::size_t count = 0;
    while (runOne()) ++count;
    return count;
}

bool ManualExecutor::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        runUntilIdle();
        if (done()) return true;
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) {
            lock.unlock();
            runUntilIdle();
            return done();
        }
    }
}

std::size_t ManualExecutor::pendingCount() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace velunor::async
