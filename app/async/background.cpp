/*
 * Runs posted work on a growing set of worker threads that share one mutex-guarded queue. post
 * queues the work and starts a new thread whenever fewer workers are idle than items are queued.
 * Each worker waits on the condition variable, takes the front item, and runs it through runItem
 * with the lock released. The destructor sets stopping_ and wakes all workers, which empty the
 * queue before returning, and then joins them.
 */
#include "app/async/background.h"

#include <sys/resource.h>
#include <unistd.h>

namespace velunor::async {

BackgroundPool::BackgroundPool(int niceIncrement) : niceIncrement_(niceIncrement) {}

BackgroundPool::~BackgroundPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    available_.notify_all();
    for (auto& worker : workers_) worker.join();
}

BackgroundPool& BackgroundPool::shared(WorkPriority priority) {
    static BackgroundPool* utility = new BackgroundPool(5);
    static BackgroundPool* userInitiated = new BackgroundPool(0);
    return priority == WorkPriority::utility ? *utility : *userInitiated;
}

void BackgroundPool::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
        // Example: with 2 idle workers and a third item queued, 2 < 3, so one more thread starts.
        if (idle_ < queue_.size()) workers_.emplace_back([this] { workerLoop(); });
    }
    available_.notify_one();
}

std::size_t BackgroundPool::threadCount() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

void BackgroundPool::workerLoop() {
    // Linux keeps a nice value per thread; only this worker is affected.
    if (niceIncrement_ != 0) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), niceIncrement_);
    std::unique_lock lock(mutex_);
    while (true) {
        ++idle_;
        available_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;  // stopping, nothing left
        auto work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        runItem(work);
        lock.lock();
    }
}

}  // namespace velunor::async
