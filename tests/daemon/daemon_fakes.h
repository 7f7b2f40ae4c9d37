// In-process doubles for the daemon's service: a scheduler on virtual time, a log sink and
// configurations built from plist text.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/helper_service.h"
#include "platform/bundle_info.h"
#include "shared/helper_configuration.h"

namespace velunor::daemontest {

// Runs scheduled work only when a test advances its clock, on the test's thread. The service's
// transport threads schedule and cancel work while the test advances and counts it, so all of that
// is under one lock; the work itself runs outside it, free to schedule more.
class ManualScheduler final : public UtilityScheduler {
public:
    struct Item final : ScheduledWork {
        std::chrono::milliseconds due{};
        std::optional<std::chrono::milliseconds> interval;
        std::function<void()> work;
        std::atomic<bool> cancelled{false};
        void cancel() override { cancelled = true; }
    };

    std::shared_ptr<ScheduledWork> runAfter(std::chrono::milliseconds delay, std::function<void()> work) override {
        return add(delay, std::nullopt, std::move(work));
    }
    std::shared_ptr<ScheduledWork> runEvery(std::chrono::milliseconds firstDelay, std::chrono::milliseconds interval,
                                            std::function<void()> work) override {
        return add(firstDelay, interval, std::move(work));
    }

    // Moves time forward, running what falls due in time order.
    void advance(std::chrono::milliseconds step) {
        std::unique_lock lock(mutex_);
        const auto end = now_ + step;
        for (;;) {
            std::shared_ptr<Item> next;
            for (const auto& item : items_) {
                if (!item->cancelled && item->due <= end && (!next || item->due < next->due)) next = item;
            }
            if (!next) break;
            now_ = next->due;
            if (next->interval) {
                next->due += *next->interval;
            } else {
                next->cancelled = true;
            }
            lock.unlock();
            next->work();
            lock.lock();
        }
        now_ = end;
        std::erase_if(items_, [](const auto& item) { return item->cancelled.load(); });
    }

    std::size_t pendingCount() const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(items_.begin(), items_.end(), [](const auto& item) { return !item->cancelled; }));
    }

private:
    std::shared_ptr<ScheduledWork> add(std::chrono::milliseconds delay,
                                       std::optional<std::chrono::milliseconds> interval, std::function<void()> work) {
        auto item = std::make_shared<Item>();
        item->interval = interval;
        item->work = std::move(work);
        std::lock_guard lock(mutex_);
        item->due = now_ + delay;
        items_.push_back(item);
        return item;
    }

    mutable std::mutex mutex_;
    std::chrono::milliseconds now_{0};
    std::vector<std::shared_ptr<Item>> items_;
};

// Collects the service's log lines from every thread.
class LogLines {
public:
    std::function<void(std::string_view)> sink() {
        return [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
            if (onLine) onLine(lines_.back());
        };
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    int count(std::string_view prefix) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                              [&](const std::string& line) { return line.starts_with(prefix); }));
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

    // Called under the lock, on the logging thread.
    std::function<void(const std::string&)> onLine;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The daemon's configuration with its state directory and Mach service name replaced.
inline HelperConfigurationValues configurationWith(const std::string& stateDirectory,
                                                   const std::string& machServiceName = "app.velunor.helper") {
    const std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
        "<key>VelunorHelperLaunchdLabel</key><string>app.velunor.helper</string>"
        "<key>VelunorHelperMachServiceName</key><string>" +
        machServiceName +
        "</string>"
        "<key>VelunorStateDirectoryPath</key><string>" +
        stateDirectory +
        "</string>"
        "</dict></plist>";
    return HelperConfigurationValues(*platform::InfoDictionary::parse(plist));
}

}  // namespace velunor::daemontest
