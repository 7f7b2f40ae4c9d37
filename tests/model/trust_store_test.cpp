/*
 * Tests for ProtectionTrustStore, which keeps a last-verified date over a UserDefaults store and
 * clears legacy keys when it is created. A set is visible through lastVerifiedAt() at once, but
 * reaches the defaults only when its queued write runs on an executor. The tests cover typed reads
 * and when writes reach storage. They also check that writes run off the caller's thread in call
 * order, that a date written by one process is read by the next, and that a failed write does not
 * throw.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "app/async/executor.h"
#include "app/model/engine/protection_trust_store.h"

using namespace velunor;
using namespace velunor::platform;
using namespace std::chrono_literals;

namespace {

// 2026-03-01 09:15:00.500 UTC as a duration since the epoch; the half second makes sure sub-second
// precision is kept.
const DefaultsDate verifiedAt =
    DefaultsDate(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1).time_since_epoch() + 9h + 15min + 500ms);

// The store's writes wait here until the test runs them.
struct TrustStoreTest : ::testing::Test {
    // Holds each queued write until runUntilIdle(), so a test can check the state before and after
    // storage.
    async::ManualExecutor writes;
    // Shared because each store keeps its own reference to the defaults.
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
};

TEST_F(TrustStoreTest, CreationRemovesTheLegacyKeysEveryTime) {
    defaults->set("protection.activity", DefaultsData{"[]"});
    defaults->set("protection.cameraAccessHistory", std::string("old"));
    defaults->set("protection.lastVerifiedAt", verifiedAt);

    // Writes from construction are queued too, so the legacy keys are only checked after the queue
    // runs.
    ProtectionTrustStore first(defaults, writes);
    writes.runUntilIdle();
    EXPECT_FALSE(defaults->object("protection.activity"));
    EXPECT_FALSE(defaults->object("protection.cameraAccessHistory"));

    // A legacy key planted after the first store is still removed by the second, so cleanup runs
    // on every construction.
    defaults->set("protection.activity", int64_t{1});
    ProtectionTrustStore second(defaults, writes);
    writes.runUntilIdle();
    EXPECT_FALSE(defaults->object("protection.activity"));
    // The date key is not a legacy key and survives both cleanups.
    EXPECT_EQ(second.lastVerifiedAt(), verifiedAt);
}

TEST_F(TrustStoreTest, ValuesOfAnotherTypeReadAsAbsent) {
    ProtectionTrustStore store(defaults, writes);
    for (const DefaultsValue& value : {DefaultsValue(int64_t{1772356500}), DefaultsValue(1772356500.0),
                                       DefaultsValue(std::string("2026-03-01T09:15:00Z")), DefaultsValue(true)}) {
        // None of these values is a DefaultsDate, so each must read as no date.
        defaults->set("protection.lastVerifiedAt", value);
        EXPECT_FALSE(store.lastVerifiedAt());
    }
}

TEST_F(TrustStoreTest, ADateSetReadsBackAtOnceAndIsStoredWhenItsWriteRuns) {
    ProtectionTrustStore store(defaults, writes);
    writes.runUntilIdle();
    EXPECT_FALSE(store.lastVerifiedAt());

    // Finer than a microsecond: kept as user defaults keep it, the same before and after the write.
    store.setLastVerifiedAt(Date(verifiedAt) + 789ns);
    // The cached value already equals verifiedAt, without the extra 789ns, before any write has
    // run.
    EXPECT_EQ(store.lastVerifiedAt(), verifiedAt);
    // Nothing reaches the defaults until the executor runs the write.
    EXPECT_FALSE(defaults->object("protection.lastVerifiedAt"));
    writes.runUntilIdle();
    EXPECT_EQ(defaults->date("protection.lastVerifiedAt"), verifiedAt);
    EXPECT_EQ(store.lastVerifiedAt(), verifiedAt);

    // Clearing is cached at once and removed from storage later, like a set.
    store.setLastVerifiedAt(std::nullopt);
    EXPECT_FALSE(store.lastVerifiedAt());
    writes.runUntilIdle();
    EXPECT_FALSE(defaults->object("protection.lastVerifiedAt"));
}

// Records the thread and the value of every write.
class RecordingDefaults final : public UserDefaults {
public:
    std::optional<DefaultsValue> object(const std::string& key) const override { return stored_.object(key); }
    void set(const std::string& key, DefaultsValue value) override {
        stored_.set(key, value);
        // std::get throws unless the value is a date; the test that uses this class only sets
        // dates.
        record(std::get<DefaultsDate>(value));
    }
    void remove(const std::string& key) override { stored_.remove(key); }

    // Waits (bounded) for `count` dates to be written.
    bool waitForWrites(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The predicate guards against notifications that are missed or spurious. After 10s it
        // returns false, so the test fails instead of hanging.
        return written_.wait_for(lock, 10s, [&] { return dates_.size() >= count; });
    }
    std::vector<DefaultsDate> dates() const {
        std::lock_guard lock(mutex_);
        return dates_;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    void record(DefaultsDate date) {
        {
            std::lock_guard lock(mutex_);
            dates_.push_back(date);
            threads_.push_back(std::this_thread::get_id());
        }
        // Notifies after the lock is released, so a woken waiter can take the lock at once.
        written_.notify_all();
    }

    InMemoryUserDefaults stored_;
    // Mutable so the const getters can lock it.
    mutable std::mutex mutex_;
    std::condition_variable written_;
    std::vector<DefaultsDate> dates_;
    std::vector<std::thread::id> threads_;
};

// The model sets the date on the main executor right after the daemon answered; the file write and
// its flush to disk must not hold that executor up.
TEST(TrustStoreWritesTest, WritesRunOffTheCallersThreadInCallOrder) {
    auto recording = std::make_shared<RecordingDefaults>();
    // No executor is passed; the test shows that writes then run on other threads.
    ProtectionTrustStore store(recording);
    const std::vector<DefaultsDate> set = {verifiedAt, verifiedAt + 1s, verifiedAt + 2s, verifiedAt + 3s};
    for (const auto& date : set) store.setLastVerifiedAt(Date(date));
    ASSERT_TRUE(recording->waitForWrites(set.size()));
    // Equality of the whole sequence proves the writes ran in call order.
    EXPECT_EQ(recording->dates(), set);
    for (const auto& thread : recording->threads()) EXPECT_NE(thread, std::this_thread::get_id());
    // The cache holds the last set, not just the last completed write.
    EXPECT_EQ(store.lastVerifiedAt(), set.back());
}

TEST(TrustStoreFileTest, DateWrittenByOneProcessIsReadByTheNext) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velunor-trust-XXXXXX").string();
    const std::filesystem::path directory = mkdtemp(pattern.data());
    // A fraction the property-list library's own date reading gets a microsecond wrong.
    const DefaultsDate written = verifiedAt + 100001us;

    // The reader runs in a separate process, so the date can only reach it through the file.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit code 1 means an exception, 2 means the read-back did not match, and 0 means
        // success.
        int status = 1;
        try {
            async::ManualExecutor writes;
            ProtectionTrustStore store(std::make_shared<PlistFileUserDefaults>("app.velunor.mac", directory), writes);
            store.setLastVerifiedAt(Date(written));
            writes.runUntilIdle();
            status = store.lastVerifiedAt() == written ? 0 : 2;
        } catch (...) {}
        // _exit leaves the child without running gtest teardown or exit handlers copied from the
        // parent.
        _exit(status);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "writer did not finish";
    EXPECT_EQ(WEXITSTATUS(status), 0);

    async::ManualExecutor writes;
    ProtectionTrustStore next(std::make_shared<PlistFileUserDefaults>("app.velunor.mac", directory), writes);
    // A fresh store in the parent reads the date the child wrote.
    EXPECT_EQ(next.lastVerifiedAt(), written);
    std::filesystem::remove_all(directory);
}

TEST_F(TrustStoreTest, AFailedWriteIsNotFatal) {
    // A suite whose directory cannot be created: writes fail, the store carries on.
    ProtectionTrustStore store(std::make_shared<PlistFileUserDefaults>("suite", "/proc/velunor-not-writable"), writes);
    EXPECT_NO_THROW(store.setLastVerifiedAt(Date(verifiedAt)));
    EXPECT_NO_THROW(writes.runUntilIdle());
    // After the failed write, the store reads as having no date.
    EXPECT_FALSE(store.lastVerifiedAt());
}

}  // namespace
