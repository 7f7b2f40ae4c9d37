#include "app/async/serial_queue.h"

#include <utility>

namespace velunor::async {

SerialQueue::SerialQueue(Executor& target) : state_(std::make_shared<State>()) { state_->target = &target; }

void SerialQueue::post(std::function<void()> work) {
    bool schedule;
    {
        std::lock_guard lock(state_->mutex);
        state_->queue.push_back(std::move(work));
        schedule = !std::exchange(state_->scheduled, true);
    }
    if (schedule) state_->target->post([state = state_] { runNext(state); });
}

// Each item is its own step on the target, so a queue never holds a shared executor for long.
void SerialQueue::runNext(const std::shared_ptr<State>& state) {
    std::function<void()> work;
    {
        std::lock_guard lock(state->mutex);
        work = std::move(state->queue.front());
        state->queue.pop_front();
    }
    work();
    {
        std::lock_guard lock(state->mutex);
        if (state->queue.empty()) {
            state->scheduled = false;
            return;
        }
    }
    state->target->post([state] { runNext(state); });
}

}  // namespace velunor::async
