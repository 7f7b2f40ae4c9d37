// Whether the application may update itself, and the one updater. The configuration comes from the
// Info.plist (a feed address and a 32-byte public signing key); a placeholder, a malformed key or a
// feed that is not https leaves updates off. This build carries no updater that downloads or runs
// code: the production updater never can check and says why.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/bundle_info.h"

namespace velunor {

struct AppUpdateConfiguration {
    static constexpr const char* feedURLKey = "VelunorUpdateFeedURL";
    static constexpr const char* publicEDKeyKey = "VelunorUpdatePublicEDKey";

    std::optional<std::string> feedURLString;
    std::optional<std::string> publicEDKey;  // base64

    // Reads both values from a bundle's Info.plist.
    static AppUpdateConfiguration fromInfo(const platform::InfoDictionary& info);
    // The value when it is text, trimmed of white space and newlines at both ends; none when absent,
    // not text or empty after trimming.
    static std::optional<std::string> trimmedInfoString(const platform::InfoDictionary& info, const std::string& key);
    // Begins with "$(" or "${", or contains "placeholder", "example", "paste-" or "your-" in any case.
    static bool looksLikePlaceholder(const std::optional<std::string>& value);
    // Parses as a URL whose scheme is https (any case) and that has a host.
    static bool isSecureFeedURL(const std::string& value);
    // Standard base64 with padding and no white space.
    static std::optional<std::string> decodeStrictBase64(const std::string& text);

    // Neither value a placeholder, both present, the key 32 bytes of base64, the feed secure.
    bool isUsable() const;

    bool operator==(const AppUpdateConfiguration&) const = default;
};

// The updater the controller owns; the real one would belong to a software-update framework.
class SoftwareUpdater {
public:
    virtual ~SoftwareUpdater() = default;
    virtual bool canCheckForUpdates() const = 0;
    // Called with every new value, from any thread, until the updater is destroyed.
    virtual void setCanCheckForUpdatesObserver(std::function<void(bool)> observer) = 0;
    // The check the user asks for.
    virtual void checkForUpdates() = 0;
    // Why this updater cannot update the application, as a sentence; none when it can.
    virtual std::optional<std::string> limitation() const = 0;
};

// Never downloads, never checks.
class NonDownloadingUpdater final : public SoftwareUpdater {
public:
    static constexpr const char* limitationText = "This build of Velunor does not download or install updates.";
    bool canCheckForUpdates() const override { return false; }
    void setCanCheckForUpdatesObserver(std::function<void(bool)>) override {}
    void checkForUpdates() override {}
    std::optional<std::string> limitation() const override { return limitationText; }
};

class AppUpdateController final : public QObject {
    Q_OBJECT
public:
    // Makes and starts the updater for a usable configuration.
    using UpdaterFactory = std::function<std::unique_ptr<SoftwareUpdater>(const AppUpdateConfiguration&)>;
    static std::unique_ptr<SoftwareUpdater> makeProductionUpdater(const AppUpdateConfiguration& configuration);

    // canCheckForUpdates starts false; the updater's value arrives in a later turn of the event loop,
    // and so does every change of it.
    explicit AppUpdateController(AppUpdateConfiguration configuration,
                                 UpdaterFactory makeUpdater = &AppUpdateController::makeProductionUpdater,
                                 QObject* parent = nullptr);
    ~AppUpdateController() override;

    const AppUpdateConfiguration& configuration() const { return configuration_; }
    bool canCheckForUpdates() const { return canCheckForUpdates_; }
    // None when the configuration is not usable.
    SoftwareUpdater* updaterController() const { return updater_.get(); }
    // The user's check: asks the updater when there is one, else does nothing.
    void checkForUpdates();

signals:
    void canCheckForUpdatesChanged(bool canCheck);

private:
    void receive(bool canCheck);

    AppUpdateConfiguration configuration_;
    bool canCheckForUpdates_ = false;
    std::unique_ptr<SoftwareUpdater> updater_;
};

}  // namespace velunor
