/*
 * Implements registration, late registration and one-shot cancel over a shared state whose map of
 * callbacks is guarded by its mutex.
 */
#include "app/async/cancellation.h"

#include <vector>

namespace velunor::async {

CancellationRegistration& CancellationRegistration::operator=(CancellationRegistration&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

void CancellationRegistration::reset() {
    if (state_) {
        std::lock_guard lock(state_->mutex);
        state_->callbacks.erase(id_);
    }
    state_.reset();
    id_ = 0;
}

CancellationRegistration CancellationToken::onCancel(std::function<void()> callback) const {
    if (!state_) return {};
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled.load()) {
            const uint64_t id = state_->nextID++;
            state_->callbacks.emplace(id, std::move(callback));
            return CancellationRegistration(state_, id);
        }
    }
    // The source is already cancelled, so the callback runs here, outside the lock, and the empty
    // registration returned owns nothing.
    callback();
    return {};
}

void CancellationSource::cancel() {
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled.exchange(true)) return;
        for (auto& [id, callback] : state_->callbacks) callbacks.push_back(std::move(callback));
        state_->callbacks.clear();
    }
    // Callbacks run after the lock is released, so one may register or reset another callback on
    // this same state without deadlocking.
    for (auto& callback : callbacks) callback();
}

}  // namespace velunor::async
