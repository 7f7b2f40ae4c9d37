// Coroutine tasks. A Task<T> is lazy: it starts when awaited, or when spawned onto an executor as a
// top-level task. Every task runs on the executor of the top-level task it belongs to and shares its
// cancellation; awaited tasks, sleeps and callback bridges all resume through that executor.
#pragma once

#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/async/cancellation.h"
#include "app/async/executor.h"

namespace velunor::async {

namespace detail {
// Owns a top-level task's coroutine frames on behalf of whatever will resume it next: the posted step
// that runs it, a pending callback bridge, a sleep's timer. Each holds a reference; when the last one
// is dropped unrun (an executor or a clock destroyed with the task's wake-up still queued), the task
// is destroyed instead of being left suspended for ever.
struct TaskLifetime {
    std::coroutine_handle<> root;
    std::atomic<bool> ended{false};
    explicit TaskLifetime(std::coroutine_handle<> rootFrame) : root(rootFrame) {}
    TaskLifetime(const TaskLifetime&) = delete;
    TaskLifetime& operator=(const TaskLifetime&) = delete;
    ~TaskLifetime() {
        if (!ended.load()) root.destroy();
    }
};

// Resumes `waiter` on `executor`, keeping its task alive until then.
inline void resumeOn(Executor& executor, std::coroutine_handle<> waiter, std::shared_ptr<TaskLifetime> lifetime) {
    executor.post([waiter, lifetime = std::move(lifetime)] { waiter.resume(); });
}
}  // namespace detail

// What every coroutine of one top-level task shares. The lifetime is only observed here: the task's
// frames hold this context, so holding the lifetime too would keep them alive for ever.
struct TaskContext {
    Executor* executor = nullptr;
    CancellationToken cancellation;
    std::weak_ptr<detail::TaskLifetime> lifetime;
};

// Raised by an awaited callback bridge whose every resumer was dropped without completing it.
struct BrokenPromise : std::logic_error {
    BrokenPromise() : std::logic_error("asynchronous operation was abandoned without a result") {}
};

namespace detail {

struct PromiseBase {
    std::coroutine_handle<> continuation;
    std::shared_ptr<TaskContext> context;
    std::exception_ptr exception;

    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <typename P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
            auto next = self.promise().continuation;
            return next ? next : std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { exception = std::current_exception(); }
};

template <typename T>
struct TaskPromise : PromiseBase {
    std::optional<T> value;
    template <typename U>
    void return_value(U&& result) {
        value.emplace(std::forward<U>(result));
    }
    T take() {
        if (exception) std::rethrow_exception(exception);
        return std::move(*value);
    }
};

template <>
struct TaskPromise<void> : PromiseBase {
    void return_void() noexcept {}
    void take() {
        if (exception) std::rethrow_exception(exception);
    }
};

}  // namespace detail

template <typename T = void>
class [[nodiscard]] Task {
public:
    struct promise_type : detail::TaskPromise<T> {
        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    };
    using Handle = std::coroutine_handle<promise_type>;

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    struct Awaiter {
        Handle handle;
        bool await_ready() const noexcept { return false; }
        template <typename P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
            handle.promise().continuation = parent;
            handle.promise().context = parent.promise().context;
            return handle;
        }
        T await_resume() { return handle.promise().take(); }
    };
    // A task is awaited once; it then runs to completion inside the awaiting coroutine's task.
    Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }
    Awaiter operator co_await() & noexcept { return Awaiter{handle_}; }

    Handle release() noexcept { return std::exchange(handle_, {}); }

private:
    explicit Task(Handle handle) : handle_(handle) {}
    Handle handle_;
};

// --- Reading the running task's context

struct CurrentContextAwaiter {
    std::shared_ptr<TaskContext> context;
    bool await_ready() const noexcept { return false; }
    template <typename P>
    bool await_suspend(std::coroutine_handle<P> self) noexcept {
        context = self.promise().context;
        return false;  // never actually suspends
    }
    std::shared_ptr<TaskContext> await_resume() noexcept { return std::move(context); }
};

// co_await currentContext(): the running task's executor and cancellation.
inline CurrentContextAwaiter currentContext() { return {}; }

// co_await isCancelled(): whether the running top-level task has been cancelled.
inline Task<bool> isCancelled() {
    auto context = co_await currentContext();
    co_return context && context->cancellation.isCancelled();
}

// --- Top-level tasks

class TaskHandle {
public:
    TaskHandle() = default;

    bool isValid() const { return static_cast<bool>(state_); }
    // Asks the task to stop: its sleeps end early and isCancelled() becomes true.
    void cancel() const;
    bool isCancelled() const;
    bool isDone() const;
    // The exception the task ended with, if any.
    std::exception_ptr error() const;
    // Runs callback on the task's executor once the task has ended (at once if it has).
    void onDone(std::function<void()> callback) const;

    struct State {
        CancellationSource source;
        std::mutex mutex;
        bool done = false;
        std::exception_ptr error;
        std::vector<std::function<void()>> onDone;
        void finish(std::exception_ptr failure);
    };
    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

namespace detail {
struct RootTask {
    struct promise_type : PromiseBase {
        RootTask get_return_object() { return RootTask{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
    };
    std::coroutine_handle<promise_type> handle;
};
RootTask runRoot(Task<void> task, std::shared_ptr<TaskHandle::State> state);
}  // namespace detail

// Starts task as a top-level task on executor: its first step is posted, so it begins after the
// work already queued there.
TaskHandle spawn(Executor& executor, Task<void> task);

// --- Bridging callback-style operations

namespace detail {
template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
struct BridgeCore {
    std::mutex mutex;
    bool completed = false;
    Executor* executor = nullptr;
    std::coroutine_handle<> waiter;
    std::shared_ptr<TaskLifetime> lifetime;  // the waiter's frame, and so the slots, stay alive
    std::optional<Stored<T>>* valueSlot = nullptr;
    std::exception_ptr* errorSlot = nullptr;

    // First completion wins; the waiter resumes through its executor.
    bool complete(std::optional<Stored<T>> value, std::exception_ptr error) {
        {
            std::lock_guard lock(mutex);
            if (completed) return false;
            completed = true;
            *valueSlot = std::move(value);
            *errorSlot = std::move(error);
        }
        // Handed on: a resumer kept after this must not keep the task alive.
        resumeOn(*executor, waiter, std::move(lifetime));
        return true;
    }
    ~BridgeCore() {
        if (!completed && waiter) {
            *errorSlot = std::make_exception_ptr(BrokenPromise());
            resumeOn(*executor, waiter, lifetime);
        }
    }
};
}  // namespace detail

// Completes one bridged operation, from any thread. Only the first completion counts; dropping
// every copy without completing ends the wait with BrokenPromise.
template <typename T>
class Resumer {
public:
    explicit Resumer(std::shared_ptr<detail::BridgeCore<T>> core) : core_(std::move(core)) {}

    template <typename U = T>
    requires(!std::is_void_v<U>) bool resume(U value) const {
        return core_->complete(detail::Stored<T>(std::move(value)), nullptr);
    }
    template <typename U = T>
    requires std::is_void_v<U>
    bool resume() const { return core_->complete(std::monostate{}, nullptr); }
    bool fail(std::exception_ptr error) const { return core_->complete(std::nullopt, std::move(error)); }

private:
    std::shared_ptr<detail::BridgeCore<T>> core_;
};

template <typename T, typename Start>
class CallbackAwaiter {
public:
    explicit CallbackAwaiter(Start start) : start_(std::move(start)) {}

    bool await_ready() const noexcept { return false; }
    template <typename P>
    void await_suspend(std::coroutine_handle<P> self) {
        auto core = std::make_shared<detail::BridgeCore<T>>();
        core->executor = self.promise().context->executor;
        core->waiter = self;
        core->lifetime = self.promise().context->lifetime.lock();
        core->valueSlot = &value_;
        core->errorSlot = &error_;
        start_(Resumer<T>(std::move(core)));
    }
    T await_resume() {
        if (error_) std::rethrow_exception(error_);
        if constexpr (!std::is_void_v<T>) return std::move(*value_);
    }

private:
    Start start_;
    std::optional<detail::Stored<T>> value_;
    std::exception_ptr error_;
};

// co_await awaitCallback<T>([](Resumer<T> done) { ...; done.resume(value); }): suspends the task
// until the operation completes, then continues on the task's executor.
template <typename T, typename Start>
CallbackAwaiter<T, Start> awaitCallback(Start start) {
    return CallbackAwaiter<T, Start>(std::move(start));
}

}  // namespace velunor::async
