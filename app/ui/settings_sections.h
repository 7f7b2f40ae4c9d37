// The settings window's Protection, General and Updates pages. They keep no state of their own:
// every text, flag and enabled state comes from the presenter's copies of the model's state, the
// preferences and the update controller, and each page follows their signals in place (so a page
// is never rebuilt under the user's hands). Every action is one call: a command of the command port,
// a preference set, or the updater's check.
//
// Object names of the parts tests and the end-to-end run look for are given with each page.
#pragma once

#include <QWidget>
#include <optional>
#include <string>

#include "app/model/protection_types.h"
#include "app/ui/settings_environment.h"

class QCheckBox;

namespace velunor {

class GlassButton;
class GlassNotice;
class StatusFactRow;
class StyledLabel;
class DiagnosticsSettingsBlock;

// The Status row's value: "Not set up" without an installed service, "Unauthorized copy" for a copy
// that may not control it, "Active" only while protection is usable (ready or active), else what
// keeps it from being usable.
std::string protectionStatusValue(const ProtectionStatusSnapshot& status, const ProtectionTrustSnapshot& trust);

// "protectionStatus" (fact row), "appMismatchNotice", "protectionActionButton", "restoreAllButton",
// "removeServiceButton", "protectionMessage".
class ProtectionSettingsSection final : public QWidget {
    Q_OBJECT
public:
    ProtectionSettingsSection(const SettingsEnvironment& environment, QWidget* parent = nullptr);

    // Shows this state; the presenter's signals call it with its copies.
    void present(const ProtectionStatusSnapshot& status, const ProtectionTrustSnapshot& trust,
                 const std::string& message);

private:
    void presentCurrent();

    SettingsEnvironment environment_;
    StatusFactRow* statusRow_;
    GlassNotice* mismatchNotice_;
    GlassButton* protectionAction_;
    GlassButton* restoreAll_;
    GlassButton* removeService_;
    StyledLabel* message_;
};

// "1.4 (212)", "1.4" when both are equal or the build is missing; none without a short version.
std::optional<std::string> appVersionLabel(const platform::InfoDictionary& info);

// "launchAtLoginToggle", "launchAtLoginFailure", "versionRow", then the diagnostics block.
class GeneralSettingsSection final : public QWidget {
    Q_OBJECT
public:
    GeneralSettingsSection(const SettingsEnvironment& environment, QWidget* parent = nullptr);

    DiagnosticsSettingsBlock* diagnostics() const { return diagnostics_; }

private:
    void presentPreferences();

    AppPreferences* preferences_;
    QCheckBox* launchAtLogin_;
    StyledLabel* launchAtLoginFailure_;
    DiagnosticsSettingsBlock* diagnostics_;
};

// The "Automatic updates" row. The updater's own limitation (a build that cannot update itself)
// keeps updates off and is what the row says.
struct AutomaticUpdatesStatus {
    std::string value;
    std::string detail;
    bool operator==(const AutomaticUpdatesStatus&) const = default;
};
AutomaticUpdatesStatus automaticUpdatesStatus(const AppUpdateConfiguration& configuration,
                                              const SoftwareUpdater* updater);

// "automaticUpdatesRow", "checkForUpdatesButton".
class UpdatesSettingsSection final : public QWidget {
    Q_OBJECT
public:
    UpdatesSettingsSection(const SettingsEnvironment& environment, QWidget* parent = nullptr);

private:
    GlassButton* checkForUpdates_;
};

// A one-pixel separator line across the page.
class SettingsDivider final : public QWidget {
    Q_OBJECT
public:
    explicit SettingsDivider(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {1, 1}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace velunor
