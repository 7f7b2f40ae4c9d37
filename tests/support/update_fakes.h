// An updater driven by hand: its can-check flag changes when the test says, from any thread, and
// it counts the checks it is asked for.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/shell/app_update.h"

namespace velunor::testing {

class FakeUpdater final : public SoftwareUpdater {
public:
    explicit FakeUpdater(bool canCheck, std::optional<std::string> limitation = std::nullopt)
        : canCheck_(canCheck), limitation_(std::move(limitation)) {}
    bool canCheckForUpdates() const override {
        std::lock_guard lock(mutex_);
        return canCheck_;
    }
    void setCanCheckForUpdatesObserver(std::function<void(bool)> observer) override {
        std::lock_guard lock(mutex_);
        observer_ = std::move(observer);
    }
    void checkForUpdates() override { ++checks; }
    std::optional<std::string> limitation() const override { return limitation_; }

    void change(bool canCheck) {
        std::function<void(bool)> observer;
        {
            std::lock_guard lock(mutex_);
            canCheck_ = canCheck;
            observer = observer_;
        }
        if (observer) observer(canCheck);
    }
    std::atomic<int> checks = 0;

private:
    mutable std::mutex mutex_;
    bool canCheck_;
    std::optional<std::string> limitation_;
    std::function<void(bool)> observer_;
};

}  // namespace velunor::testing
