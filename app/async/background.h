// Blocking work off the main executor: a pool of worker threads, and an awaitable that runs work
// there and continues the awaiting task on its own executor with the result.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "app/async/task.h"

namespace velunor::async {

// How urgent off-main work is: utility for inspections and status reads, user-initiated for work the
// user is waiting on (installs, removals).
enum class WorkPriority { utility, userInitiated };

// Runs posted work on worker threads, in the order posted; starts another thread whenever every
// worker is busy, so long blocking work never holds up the rest.
class BackgroundPool final : public Executor {
public:
    // niceIncrement lowers the workers' scheduling priority (0 keeps the process's).
    explicit BackgroundPool(int niceIncrement = 0);
    // Lets queued work finish, then joins the workers.
    ~BackgroundPool() override;
    BackgroundPool(const BackgroundPool&) = delete;
    BackgroundPool& operator=(const BackgroundPool&) = delete;

    // The process's pools, one per priority; never destroyed.
    static BackgroundPool& shared(WorkPriority priority);

    void post(std::function<void()> work) override;
    std::size_t threadCount() const;

private:
    void workerLoop();

    const int niceIncrement_;
    mutable std::mutex mutex_;
    std::condition_variable available_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> workers_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// co_await runOffMain(work): runs work() on pool (any executor: a worker pool, or a queue a test
// drives) and continues on the awaiting task's executor with its result; an exception thrown by
// work is rethrown there.
template <typename Work>
auto runOffMain(Work work, Executor& pool) {
    using Result = std::invoke_result_t<Work&>;
    return awaitCallback<Result>([work = std::move(work), &pool](Resumer<Result> done) mutable {
        pool.post([work = std::move(work), done]() mutable {
            // The exception is handed over only after its handler has ended, so this thread holds
            // no reference to it once the task may resume.
            std::exception_ptr failure;
            try {
                if constexpr (std::is_void_v<Result>) {
                    work();
                    done.resume();
                } else {
                    done.resume(work());
                }
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) done.fail(std::move(failure));
        });
    });
}

template <typename Work>
auto runOffMain(Work work, WorkPriority priority = WorkPriority::utility) {
    return runOffMain(std::move(work), BackgroundPool::shared(priority));
}

}  // namespace velunor::async
