// Installs, repairs and removes the privileged daemon with the administrator's approval, and
// reports what is installed locally. Keeps nothing between calls but the answer of the last
// comparison of the bundle's daemon with the installed one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/service/admin_runner.h"
#include "app/service/helper_scripts.h"
#include "app/service/installer_types.h"
#include "platform/process_runner.h"
#include "shared/helper_configuration.h"

namespace velunor {

// Whether two files hold the same bytes. The answer is kept with both files' identity (device,
// inode, size, modification and change times) and given again, without reading, while both still
// show that identity: any write, rename over or replacement changes the change time, which no one
// but the clock sets. A file changed too shortly before a comparison to be told apart from a later
// change is read again the next time.
class FileContentsComparison {
public:
    using Now = std::function<std::chrono::system_clock::time_point()>;
    // Changes at most this long before a comparison began may share its change time with a later one.
    static constexpr std::chrono::seconds timestampResolution{2};

    explicit FileContentsComparison(Now now = [] { return std::chrono::system_clock::now(); });

    // False when either is not a readable regular file. Safe to call from several threads.
    bool sameContents(const std::filesystem::path& a, const std::filesystem::path& b);
    // How many comparisons read the files.
    int readCount() const;

private:
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        int64_t modifiedSeconds = 0, modifiedNanoseconds = 0;
        int64_t changedSeconds = 0, changedNanoseconds = 0;
        bool operator==(const Identity&) const = default;
    };
    struct Answer {
        std::filesystem::path a, b;
        Identity first, second;
        bool same = false;
    };
    static std::optional<Identity> identityOf(int fd);
    bool settledBefore(const Identity& identity, std::chrono::system_clock::time_point start) const;

    Now now_;
    mutable std::mutex mutex_;
    std::optional<Answer> last_;
    int reads_ = 0;
};

class SMJobBlessInstaller final : public ProtectionServiceInstalling {
public:
    // How long the disabled check waits for launchctl (the loaded check waits for its answer).
    static constexpr double launchctlTimeLimit = 1.5;

    // The application's installer: this process's configuration and bundle, pkexec, the system
    // process runner, launchctl from this platform's tool table, and the product's own places.
    SMJobBlessInstaller();
    // The same with the places a build fixed for itself (a test build's, moved under a root of its own).
    explicit SMJobBlessInstaller(HelperInstallPlaces places);
    // `bundlePath` is the application bundle that carries the daemon (none: the daemon is missing).
    // The process runner must outlive the installer. `places` are the only labels and paths the
    // scripts may act on, its legacy identities the earlier installations that install and removal
    // clean up.
    SMJobBlessInstaller(HelperConfigurationValues configuration, std::optional<std::filesystem::path> bundlePath,
                        std::shared_ptr<AdministratorRunning> administratorRunner, const ProcessRunner& processRunner,
                        ScriptTools tools, HelperInstallPlaces places = HelperInstallPlaces::product());

    LocalHelperInstallStatus localInstallStatus(const LaunchdSnapshot& launchd) override;
    // Everything asked of launchd afresh, as after install and removal.
    LocalHelperInstallStatus localInstallStatus() { return localInstallStatus(LaunchdSnapshot{}); }
    void install() override;
    void uninstall() override;

    // The daemon executable inside the bundle; throws helperBinaryMissing when it is not an
    // executable file there.
    std::filesystem::path embeddedHelperURL() const;
    bool isLaunchdServiceLoaded() const;
    bool isLaunchdServiceDisabled() const;
    // launchd has the job loaded by another definition than the one install() writes.
    bool isLaunchdJobOutdated() const;

    // The tools of this platform's table, as the scripts hand them to root.
    static ScriptTools systemScriptTools();

private:
    // Throws untrustedBundle unless root alone could have placed the bundle's Info.plist, the daemon
    // `helper` and every directory above them, and the daemon carries the daemon's identity.
    void requireTrustedBundle(const std::filesystem::path& helper) const;
    // Everything install and removal check before anything goes to root; the daemon to install.
    std::filesystem::path checkedSource(const HelperInstallIdentity& identity) const;
    // What launchd shows of the job: nothing when it is not loaded, else whether it runs it by the
    // definition install() writes (an answer it cannot read counts as that one).
    std::optional<bool> loadedJobIsCurrent() const;
    // The same from what `launchd` shows, asking launchd only what it has no answer for.
    std::optional<bool> loadedJobIsCurrent(const LaunchdSnapshot& launchd) const;
    // The same for a print of the job (none: the print failed).
    std::optional<bool> jobIsCurrent(const std::optional<std::string>& print) const;
    bool isLaunchdServiceDisabled(const LaunchdSnapshot& launchd) const;

    HelperConfigurationValues configuration_;
    std::optional<std::filesystem::path> bundlePath_;
    std::shared_ptr<AdministratorRunning> administratorRunner_;
    const ProcessRunner& processRunner_;
    ScriptTools tools_;
    HelperInstallPlaces places_;
    // The bundle's daemon against the installed one, read again only when either changed.
    std::shared_ptr<FileContentsComparison> comparison_ = std::make_shared<FileContentsComparison>();
};

// Lower-case hex SHA-256 of a file's contents; throws std::system_error when it cannot be read.
std::string fileSHA256Hex(const std::filesystem::path& path);

}  // namespace velunor
