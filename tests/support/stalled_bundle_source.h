// Processes with one application whose Info.plist never finishes reading until the test releases it,
// as a hostile file can keep a reader busy, and a watchdog that releases it should a test wait on
// that read. The read's state is shared, so a thread left inside it may outlive the test's objects.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/desktop/process_workspace.h"

namespace velunor::testing {

class StalledRead {
public:
    static constexpr int pid = 4242;
    static constexpr const char* bundleIdentifier = "org.example.stalled";

    // Until the read has begun; false after `timeout`.
    bool waitUntilEntered(std::chrono::seconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return entered_ > 0; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Until the source is destroyed (by whoever held it last); false after `timeout`.
    bool waitUntilSourceGone(std::chrono::seconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return sourceGone_; });
    }

    static std::unique_ptr<desktop::ProcessSource> source(std::shared_ptr<StalledRead> read) {
        return std::make_unique<Source>(std::move(read));
    }

private:
    class Source final : public desktop::ProcessSource {
    public:
        explicit Source(std::shared_ptr<StalledRead> read) : read_(std::move(read)) {}
        ~Source() override {
            std::lock_guard lock(read_->mutex_);
            read_->sourceGone_ = true;
            read_->changed_.notify_all();
        }
        std::optional<platform::TaskChurnMark> churnMark() override { return platform::TaskChurnMark{1, pid}; }
        std::vector<platform::ListedProcess> list() override { return {{pid, 1}}; }
        std::optional<uint64_t> probe(int probed) override {
            return probed == pid ? std::optional<uint64_t>(1) : std::nullopt;
        }
        void follow(int, uint64_t) override {}
        void unfollow(int) override {}
        std::vector<int> mayHaveGone() override { return {}; }
        std::optional<std::filesystem::path> executable(int looked) override {
            if (looked != pid) return std::nullopt;
            return std::filesystem::path("/Applications/Stalled.app/Contents/MacOS/Stalled");
        }
        std::optional<uint64_t> startTime(int) override { return 1; }
        std::optional<desktop::BundleFileStamp> bundleStamp(const std::filesystem::path&) override {
            return desktop::BundleFileStamp{1, 1, 1, 1, 0, 0644};
        }
        std::optional<std::string> bundleIdentifier(const std::filesystem::path&) override {
            std::unique_lock lock(read_->mutex_);
            ++read_->entered_;
            read_->changed_.notify_all();
            read_->changed_.wait(lock, [this] { return read_->released_; });
            return StalledRead::bundleIdentifier;
        }

    private:
        std::shared_ptr<StalledRead> read_;
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool released_ = false;
    bool sourceGone_ = false;
};

// Calls `onTimeout` on a thread of its own unless done() comes within `timeout`, so that a test whose
// code waits on a stalled read fails instead of hanging.
class Watchdog {
public:
    Watchdog(std::chrono::seconds timeout, std::function<void()> onTimeout)
        : thread_([this, timeout, onTimeout = std::move(onTimeout)] {
              std::unique_lock lock(mutex_);
              if (changed_.wait_for(lock, timeout, [this] { return done_; })) return;
              fired_ = true;
              lock.unlock();
              onTimeout();
          }) {}
    ~Watchdog() {
        done();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Returns whether the watchdog had fired already.
    bool done() {
        std::lock_guard lock(mutex_);
        done_ = true;
        changed_.notify_all();
        return fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    bool fired_ = false;
    std::thread thread_;
};

}  // namespace velunor::testing
