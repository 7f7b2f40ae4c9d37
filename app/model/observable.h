// Change notification for the model's observers (the menu, the settings window, the presenter that
// redraws them). Everything here runs on the main executor; nothing is locked.
//
// An observer is a plain callback with no arguments: it is told that something it may show changed
// and re-reads what it needs. It is called synchronously, in subscription order, and may read the
// notifying object, call back into it, or end any observation (its own too) while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace velunor {

class ChangeNotifier;

// Ends its observation when destroyed or reset. It may outlive the notifier it came from.
class ObservationToken {
public:
    ObservationToken() = default;
    ObservationToken(ObservationToken&& other) noexcept
        : observers_(std::move(other.observers_)), id_(std::exchange(other.id_, 0)) {}
    ObservationToken& operator=(ObservationToken&& other) noexcept {
        if (this != &other) {
            reset();
            observers_ = std::move(other.observers_);
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    ObservationToken(const ObservationToken&) = delete;
    ObservationToken& operator=(const ObservationToken&) = delete;
    ~ObservationToken() { reset(); }

    void reset() {
        if (auto observers = observers_.lock()) observers->erase(id_);
        observers_.reset();
        id_ = 0;
    }

private:
    friend class ChangeNotifier;
    using Observers = std::map<uint64_t, std::function<void()>>;
    ObservationToken(std::weak_ptr<Observers> observers, uint64_t id) : observers_(std::move(observers)), id_(id) {}

    std::weak_ptr<Observers> observers_;
    uint64_t id_ = 0;
};

// One change signal for a whole object.
class ChangeNotifier {
public:
    [[nodiscard]] ObservationToken observe(std::function<void()> observer) {
        const uint64_t id = nextID_++;
        observers_->emplace(id, std::move(observer));
        return ObservationToken(observers_, id);
    }

    // Calls every observer registered now and still registered when its turn comes.
    void notify() const {
        std::vector<uint64_t> ids;
        for (const auto& entry : *observers_) ids.push_back(entry.first);
        for (uint64_t id : ids) {
            auto found = observers_->find(id);
            if (found == observers_->end()) continue;
            auto observer = found->second;  // a copy: the observer may end its own observation
            observer();
        }
    }

    std::size_t observerCount() const { return observers_->size(); }

private:
    std::shared_ptr<ObservationToken::Observers> observers_ = std::make_shared<ObservationToken::Observers>();
    uint64_t nextID_ = 1;
};

// A stored value whose changes notify the owner's observers; assigning an equal value does not.
template <typename T>
class Published {
public:
    Published(ChangeNotifier& notifier, T initial) : notifier_(notifier), value_(std::move(initial)) {}

    const T& get() const { return value_; }
    operator const T&() const { return value_; }

    // Returns whether the value changed (and observers were told, after the change).
    bool set(T value) {
        if (value == value_) return false;
        value_ = std::move(value);
        notifier_.notify();
        return true;
    }
    Published& operator=(T value) {
        set(std::move(value));
        return *this;
    }

private:
    ChangeNotifier& notifier_;
    T value_;
};

}  // namespace velunor
