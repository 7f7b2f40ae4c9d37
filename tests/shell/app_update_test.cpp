/*
 * Tests the update configuration checks and AppUpdateController. The configuration is validated by
 * static helpers: placeholder detection, an https feed check, strict base64 decoding that requires
 * a 32-byte key, and trimmed string reads from an info dictionary. The controller creates an
 * updater through the factory only when the configuration is usable. It mirrors the updater's
 * can-check flag on the event loop, even when the change comes from another thread, and it
 * forwards check requests.
 */
#include "app/shell/app_update.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/bundle_info.h"
#include "tests/support/update_fakes.h"

namespace velunor {
namespace {

using Config = AppUpdateConfiguration;
using testing::FakeUpdater;

const std::string key32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31
// A well-formed https feed used as the valid value throughout.
const std::string feed = "https://updates.velunor.app/appcast.xml";

TEST(AppUpdateConfiguration, PlaceholderValues) {
    // $(...) and ${...} forms count as placeholders but a bare $NAME does not, and the mixed-case
    // host in the example row is still caught. A missing value is not a placeholder.
    const std::vector<std::pair<std::optional<std::string>, bool>> rows = {
        {std::nullopt, false},
        {"$(SU_FEED_URL)", true},
        {"${FEED}", true},
        {"$FEED", false},
        {"https://EXAMPLE.org/feed", true},
        {"PASTE-KEY-HERE", true},
        {"your-public-key", true},
        {"placeholder", true},
        {"yours", false},
        {feed, false},
        {key32, false},
    };
    for (const auto& [value, expected] : rows)
        EXPECT_EQ(Config::looksLikePlaceholder(value), expected) << value.value_or("<none>");
}

TEST(AppUpdateConfiguration, SecureFeeds) {
    // The scheme is matched in any case and a port is allowed, but there must be a host after "//"
    // and no spaces. Plain http is rejected.
    const std::vector<std::pair<std::string, bool>> rows = {
        {feed, true},
        {"HTTPS://updates.velunor.app/feed", true},
        {"https://updates.velunor.app:8443/feed", true},
        {"http://updates.velunor.app/feed", false},
        {"https:///feed", false},
        {"https:updates.velunor.app", false},
        {"updates.velunor.app/feed", false},
        {"https://updates velunor.app/feed", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& [value, expected] : rows) EXPECT_EQ(Config::isSecureFeedURL(value), expected) << value;
}

TEST(AppUpdateConfiguration, IsUsable) {
    // Each of these decodes to one byte fewer or one byte more than the required 32.
    const std::string key31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";
    const std::string key33 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";
    struct Row {
        std::string name;
        std::optional<std::string> feed, key;
        bool usable;
    };
    // The key must use the standard base64 alphabet, carry its padding, have no whitespace and
    // have "=" only at the end. A value carrying a placeholder word fails even with a valid key
    // inside.
    const std::vector<Row> rows = {
        {"a https feed and a 32-byte key", feed, key32, true},
        {"no feed", std::nullopt, key32, false},
        {"no key", feed, std::nullopt, false},
        {"empty feed", "", key32, false},
        {"placeholder feed", "$(FEED)", key32, false},
        {"placeholder key", feed, "your-key-" + key32, false},
        {"31-byte key", feed, key31, false},
        {"33-byte key", feed, key33, false},
        {"key without padding", feed, key32.substr(0, 43), false},
        {"key with a space inside", feed, key32.substr(0, 20) + " " + key32.substr(20), false},
        {"key with a newline inside", feed, key32.substr(0, 20) + "\n" + key32.substr(20), false},
        {"key with padding inside", feed, key32.substr(0, 40) + "A=AA", false},
        {"url-safe alphabet", feed, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh-=", false},
        {"plain http feed", "http://updates.velunor.app/feed", key32, false},
    };
    for (const auto& row : rows) EXPECT_EQ((Config{row.feed, row.key}.isUsable()), row.usable) << row.name;
    // Strict decoding works on four-character groups: "AQID" gives 3 bytes, one "=" drops one byte
    // to 2, and "==" drops two bytes to 1.
    EXPECT_EQ(Config::decodeStrictBase64("AQID"), std::string("\x01\x02\x03"));
    EXPECT_EQ(Config::decodeStrictBase64("AQI="), std::string("\x01\x02"));
    EXPECT_EQ(Config::decodeStrictBase64("AQ=="), std::string("\x01"));
}

TEST(AppUpdateConfiguration, ReadsTrimmedTextFromTheInfoPlist) {
    // The feed is wrapped in newlines, spaces and a tab, and the key is only spaces.
    auto info = platform::InfoDictionary::parse(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>VelunorUpdateFeedURL</key><string>
     https://updates.velunor.app/appcast.xml	</string>
  <key>VelunorUpdatePublicEDKey</key><string>   </string>
  <key>Number</key><integer>4</integer>
</dict></plist>)");
    ASSERT_TRUE(info);
    const auto configuration = Config::fromInfo(*info);
    // Trimming restores the exact feed, and a key that is empty after trimming becomes nullopt
    // rather than "".
    EXPECT_EQ(configuration, (Config{feed, std::nullopt}));
    EXPECT_FALSE(configuration.isUsable());
    // A non-string value or a missing key both read as nullopt, and an empty dictionary gives a
    // default configuration.
    EXPECT_EQ(Config::trimmedInfoString(*info, "Number"), std::nullopt);
    EXPECT_EQ(Config::trimmedInfoString(*info, "Missing"), std::nullopt);
    EXPECT_EQ(Config::fromInfo(platform::InfoDictionary()), Config{});
}

TEST(AppUpdateController, MirrorsTheUpdatersCanCheckOnTheEventLoop) {
    FakeUpdater* updater = nullptr;
    int made = 0;
    // The controller owns the updater, while the test keeps a raw pointer so it can drive and
    // inspect it.
    auto factory = [&](const Config&) {
        ++made;
        auto owned = std::make_unique<FakeUpdater>(true);
        updater = owned.get();
        return owned;
    };
    AppUpdateController controller(Config{feed, key32}, factory);
    std::vector<bool> announced;
    QObject::connect(&controller, &AppUpdateController::canCheckForUpdatesChanged,
                     [&](bool canCheck) { announced.push_back(canCheck); });

    // The factory runs once, during construction, because this configuration is usable.
    ASSERT_EQ(made, 1);
    EXPECT_EQ(controller.updaterController(), updater);
    EXPECT_FALSE(controller.canCheckForUpdates());  // the first value arrives in a later turn
    QCoreApplication::processEvents();
    EXPECT_TRUE(controller.canCheckForUpdates());

    // The change happens on another thread. The mirrored value stays true until the event loop
    // runs, so the update is queued rather than direct.
    std::thread([&] { updater->change(false); }).join();
    EXPECT_TRUE(controller.canCheckForUpdates());
    QCoreApplication::processEvents();
    EXPECT_FALSE(controller.canCheckForUpdates());
    // One signal per mirrored change: the initial true and then false.
    EXPECT_EQ(announced, (std::vector<bool>{true, false}));

    controller.checkForUpdates();
    EXPECT_EQ(updater->checks, 1);
}

TEST(AppUpdateController, WithoutAUsableConfigurationThereIsNoUpdater) {
    int made = 0;
    // A plain http feed makes the configuration unusable, so the factory is never called.
    AppUpdateController controller(Config{"http://updates.velunor.app/feed", key32}, [&](const Config&) {
        ++made;
        return std::make_unique<FakeUpdater>(true);
    });
    QCoreApplication::processEvents();
    EXPECT_EQ(made, 0);
    EXPECT_EQ(controller.updaterController(), nullptr);
    EXPECT_FALSE(controller.canCheckForUpdates());
    controller.checkForUpdates();  // does nothing
}

// The default constructor uses the production updater. It reports that it cannot check and gives
// its reason through limitation().
TEST(AppUpdateController, TheProductionUpdaterNeverChecksAndSaysWhy) {
    AppUpdateController controller(Config{feed, key32});
    QCoreApplication::processEvents();
    ASSERT_NE(controller.updaterController(), nullptr);
    EXPECT_FALSE(controller.canCheckForUpdates());
    EXPECT_EQ(controller.updaterController()->limitation(),
              "This build of Velunor does not download or install updates.");
}

}  // namespace
}  // namespace velunor
