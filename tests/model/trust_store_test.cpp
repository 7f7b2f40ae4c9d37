#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "app/model/protection_trust_store.h"

using namespace velunor;
using namespace velunor::platform;
using namespace std::chrono_literals;

namespace {

const Date verifiedAt =
    Date(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1).time_since_epoch() + 9h + 15min + 500ms);

TEST(ProtectionTrustStoreTest, CreationRemovesTheLegacyKeysEveryTime) {
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    defaults->set("protection.activity", DefaultsData{"[]"});
    defaults->set("protection.cameraAccessHistory", std::string("old"));
    defaults->set("protection.lastVerifiedAt", verifiedAt);

    ProtectionTrustStore first(defaults);
    EXPECT_FALSE(defaults->object("protection.activity"));
    EXPECT_FALSE(defaults->object("protection.cameraAccessHistory"));

    defaults->set("protection.activity", int64_t{1});
    ProtectionTrustStore second(defaults);
    EXPECT_FALSE(defaults->object("protection.activity"));
    EXPECT_EQ(second.lastVerifiedAt(), verifiedAt);
}

TEST(ProtectionTrustStoreTest, ValuesOfAnotherTypeReadAsAbsent) {
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    ProtectionTrustStore store(defaults);
    for (const DefaultsValue& value : {DefaultsValue(int64_t{1772356500}), DefaultsValue(1772356500.0),
                                       DefaultsValue(std::string("2026-03-01T09:15:00Z")), DefaultsValue(true)}) {
        defaults->set("protection.lastVerifiedAt", value);
        EXPECT_FALSE(store.lastVerifiedAt());
    }
}

TEST(ProtectionTrustStoreTest, SetReadsBackAndAbsentRemoves) {
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    ProtectionTrustStore store(defaults);
    EXPECT_FALSE(store.lastVerifiedAt());
    store.setLastVerifiedAt(verifiedAt);
    EXPECT_EQ(store.lastVerifiedAt(), verifiedAt);
    store.setLastVerifiedAt(std::nullopt);
    EXPECT_FALSE(defaults->object("protection.lastVerifiedAt"));
}

TEST(ProtectionTrustStoreTest, DateWrittenByOneProcessIsReadByTheNext) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velunor-trust-XXXXXX").string();
    const std::filesystem::path directory = mkdtemp(pattern.data());

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int status = 1;
        try {
            ProtectionTrustStore store(std::make_shared<PlistFileUserDefaults>("app.velunor.mac", directory));
            store.setLastVerifiedAt(verifiedAt);
            status = store.lastVerifiedAt() == verifiedAt ? 0 : 2;
        } catch (...) {}
        _exit(status);
    }
    int status = -1;
    for (int attempt = 0; attempt < 500 && waitpid(child, &status, WNOHANG) == 0; ++attempt) usleep(10'000);
    ASSERT_TRUE(WIFEXITED(status)) << "writer did not finish";
    EXPECT_EQ(WEXITSTATUS(status), 0);

    ProtectionTrustStore next(std::make_shared<PlistFileUserDefaults>("app.velunor.mac", directory));
    EXPECT_EQ(next.lastVerifiedAt(), verifiedAt);
    std::filesystem::remove_all(directory);
}

TEST(ProtectionTrustStoreTest, AFailedWriteIsNotFatal) {
    // A suite whose directory cannot be created: writes fail, the store carries on.
    auto defaults = std::make_shared<PlistFileUserDefaults>("suite", "/proc/velunor-not-writable");
    ProtectionTrustStore store(defaults);
    EXPECT_NO_THROW(store.setLastVerifiedAt(verifiedAt));
    EXPECT_FALSE(store.lastVerifiedAt());
}

}  // namespace
