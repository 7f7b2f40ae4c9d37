/*
 * Implements top-level task handles and spawn. spawn wraps the task in a root coroutine that frees
 * its own frame. It gives the root a context holding the executor, the handle's cancellation token
 * and a weak link to its TaskLifetime, then posts the first step. The root records the outcome in
 * the shared State, whose finish marks the task done and runs the onDone callbacks.
 */
#include "app/async/task.h"

namespace velunor::async {

void TaskHandle::cancel() const {
    if (state_) state_->source.cancel();
}

bool TaskHandle::isCancelled() const { return state_ && state_->source.isCancelled(); }

bool TaskHandle::isDone() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->done;
}

std::exception_ptr TaskHandle::error() const {
    if (!state_) return nullptr;
    std::lock_guard lock(state_->mutex);
    return state_->error;
}

void TaskHandle::onDone(std::function<void()> callback) const {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->done) {
            state_->onDone.push_back(std::move(callback));
            return;
        }
    }
    // Already finished: the callback runs at once on the calling thread, outside the lock.
    callback();
}

void TaskHandle::State::finish(std::exception_ptr failure) {
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(mutex);
        done = true;
        error = failure;
        callbacks.swap(onDone);
    }
    // Callbacks run after the lock is released, so one may query this handle again without
    // deadlocking.
    for (auto& callback : callbacks) callback();
}

namespace detail {
RootTask runRoot(Task<void> task, std::shared_ptr<TaskHandle::State> state) {
    // A task destroyed while suspended, because nothing is left to resume it, still ends its handle.
    struct Abandoned {
        TaskHandle::State& state;
        bool ended = false;
        ~Abandoned() {
            if (!ended) state.finish(std::make_exception_ptr(BrokenPromise()));
        }
    } abandoned{*state};

    std::exception_ptr failure;
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    // Set before finish, so the guard does not also report BrokenPromise for a task that did end.
    abandoned.ended = true;
    state->finish(failure);
    // The frame frees itself as it ends; its lifetime must not free it again.
    const auto context = co_await currentContext();
    if (auto lifetime = context->lifetime.lock()) lifetime->ended = true;
}
}  // namespace detail

TaskHandle spawn(Executor& executor, Task<void> task) {
    auto state = std::make_shared<TaskHandle::State>();
    auto root = detail::runRoot(std::move(task), state);
    auto lifetime = std::make_shared<detail::TaskLifetime>(root.handle);
    root.handle.promise().context =
        std::make_shared<TaskContext>(TaskContext{&executor, state->source.token(), lifetime});
    // The posted step holds the only strong reference to lifetime; if it is dropped unrun, the
    // lifetime destroys the root frame.
    detail::resumeOn(executor, root.handle, std::move(lifetime));
    return TaskHandle(state);
}

}  // namespace velunor::async
