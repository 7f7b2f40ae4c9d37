/*
 * Builds the Protection, General and Updates pages and the divider between blocks, along with the
 * pure functions that turn model state into their texts. The Protection page repaints itself from
 * the presenter on each of its three change signals and sends each button press to the command
 * port. The General page binds the launch-at-login box to the preferences both ways and hosts the
 * diagnostics block. The Updates page works out its status row once and then lets the update
 * controller enable its button. Shared helpers give every page the same column and button-row
 * spacing.
 */
#include "app/ui/settings_sections.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPainter>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>
#include <array>

#include "app/ui/kit/glass_components.h"
#include "app/ui/kit/settings_check_box.h"
#include "app/ui/settings_diagnostics.h"

namespace velunor {

namespace {

using State = ProtectionPresentationState;
using Diagnostic = ProtectionServiceDiagnostic;

constexpr int pageSpacing = 18;
constexpr int buttonSpacing = 10;

QString text(const std::string& value) { return QString::fromStdString(value); }

// A page's column: its views one under the other, as far apart as the page's own.
QVBoxLayout* pageColumn(QWidget* page, int spacing = pageSpacing) {
    auto* column = new QVBoxLayout(page);
    // With zero margins the views sit flush with the page's edges, and only the gaps between them
    // are set.
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    return column;
}

GlassButton* button(const QString& title, VeluGlassButtonRole role, const char* name, QWidget* parent) {
    auto* created = new GlassButton(title, role, parent);
    created->setObjectName(QLatin1String(name));
    return created;
}

// A row of buttons from the leading edge.
QHBoxLayout* buttonRow(std::initializer_list<QWidget*> buttons) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(buttonSpacing);
    for (QWidget* widget : buttons) row->addWidget(widget);
    // The trailing stretch takes the spare width, so the buttons keep their own sizes and stay at
    // the leading edge.
    row->addStretch(1);
    return row;
}

}  // namespace

// --- Protection

std::string protectionStatusValue(const ProtectionStatusSnapshot& status, const ProtectionTrustSnapshot& trust) {
    // Trust is checked first: without the helper, or with an unauthorized copy, the presentation
    // state is never consulted.
    if (!trust.helperInstalled) return "Not set up";
    if (!trust.isAuthorizedAppCopy) return "Unauthorized copy";
    switch (status.presentationState) {
        case State::ready:
        case State::activeProtection: return "Active";
        case State::recoveryNeeded: return "Recovery needed";
        case State::setupNeeded: return "Not set up";
        // Only a degraded state falls through to the service diagnostic; e.g. degraded with
        // helperUnavailable reads "Not responding", and any diagnostic not listed reads "Needs
        // repair".
        case State::degraded: break;
    }
    switch (status.protectionServiceDiagnostic) {
        case Diagnostic::launchdStopped: return "Disabled";
        case Diagnostic::helperUnavailable: return "Not responding";
        case Diagnostic::updateRequired: return "Update required";
        case Diagnostic::appCopyIncomplete: return "App copy incomplete";
        default: return "Needs repair";
    }
}

ProtectionSettingsSection::ProtectionSettingsSection(const SettingsEnvironment& environment, QWidget* parent)
    : QWidget(parent),
      environment_(environment),
      statusRow_(new StatusFactRow(QStringLiteral("Status"), QString(), std::nullopt, this)),
      mismatchNotice_(new GlassNotice(QStringLiteral("App mismatch"),
                                      QStringLiteral("Use an authorized app copy for repair or restore."),
                                      ProtectionEvidenceTone::warning, this)),
      protectionAction_(button(QString(), VeluGlassButtonRole::prominent, "protectionActionButton", this)),
      restoreAll_(
          button(QStringLiteral("Restore Camera and Mic"), VeluGlassButtonRole::standard, "restoreAllButton", this)),
      removeService_(
          button(QStringLiteral("Remove Service"), VeluGlassButtonRole::standard, "removeServiceButton", this)),
      message_(new StyledLabel(QString(), detailFont(), ForegroundStyle::secondary(), StyledLabel::Wrap::words, this)) {
    setObjectName(QStringLiteral("protectionSection"));
    statusRow_->setObjectName(QStringLiteral("protectionStatus"));
    mismatchNotice_->setObjectName(QStringLiteral("appMismatchNotice"));
    removeService_->setForeground(ForegroundStyle::secondary());
    message_->setObjectName(QStringLiteral("protectionMessage"));

    auto* column = pageColumn(this);
    column->addWidget(statusRow_);
    column->addWidget(mismatchNotice_);
    column->addLayout(buttonRow({protectionAction_, restoreAll_}));
    column->addWidget(removeService_, 0, Qt::AlignLeft);
    column->addWidget(message_);

    // Each action is one command that runs on without the window.
    ModelCommands* commands = environment_.commands;
    // Each connection's context is the command port, not this page, and the lambda captures only
    // the port pointer.
    connect(protectionAction_, &QAbstractButton::clicked, commands, [commands] { commands->repairProtection(); });
    connect(restoreAll_, &QAbstractButton::clicked, commands,
            [commands] { commands->restoreAll(PrivacyActionSource::menu()); });
    connect(removeService_, &QAbstractButton::clicked, commands, [commands] { commands->removeProtectionService(); });

    ModelPresenter* presenter = environment_.presenter;
    // All three signals repaint the whole page from the presenter's current values, and the call
    // below fills the page once before any signal arrives.
    for (auto signal : {&ModelPresenter::statusChanged, &ModelPresenter::trustChanged, &ModelPresenter::messageChanged})
        connect(presenter, signal, this, &ProtectionSettingsSection::presentCurrent);
    presentCurrent();
}

void ProtectionSettingsSection::presentCurrent() {
    const ModelPresenter& presenter = *environment_.presenter;
    present(presenter.status(), presenter.trust(), presenter.message());
}

void ProtectionSettingsSection::present(const ProtectionStatusSnapshot& status, const ProtectionTrustSnapshot& trust,
                                        const std::string& message) {
    statusRow_->setValue(text(protectionStatusValue(status, trust)));
    // The notice needs the helper installed, since without it the status already reads "Not set
    // up".
    mismatchNotice_->setVisible(trust.helperInstalled && !trust.isAuthorizedAppCopy);
    // "Ready." is the untouched start, not an outcome worth a line.
    message_->setLabelText(text(message));
    message_->setVisible(message != "Ready." && !message.empty());

    const std::array<GlassButton*, 3> actions{protectionAction_, restoreAll_, removeService_};
    // The focused action and whether the keyboard brought the focus there are captured before the
    // updates below hide or disable anything.
    const auto focused = std::find(actions.begin(), actions.end(), window()->focusWidget());
    const bool keyboardRing = focused != actions.end() && (*focused)->hasKeyboardFocus();

    protectionAction_->setText(text(status.protectionActionTitle));
    // Enabling follows only the source binary; the busy state goes through setActionEnabled below,
    // which keeps the keyboard on the button.
    protectionAction_->setEnabled(status.helperSourceBinaryAvailable);
    restoreAll_->setVisible(status.isAnyProtectionEnabled || status.presentationState == State::degraded ||
                            status.presentationState == State::recoveryNeeded);
    removeService_->setVisible(status.helperBinaryInstalled || status.helperPlistInstalled);
    // While the model works the actions take no press but keep the keyboard, so that the user who
    // pressed one stays where they were.
    for (GlassButton* action : actions) action->setActionEnabled(!status.isBusy);

    // The keyboard on an action that went (Restore once nothing is held, Remove Service once removed)
    // goes to the nearest one that stays, never out of the page, with its ring if the keyboard
    // brought it there.
    auto usable = [](const QWidget* action) { return !action->isHidden() && action->isEnabled(); };
    // There is nothing to move when no action had the focus, or when the focused one is still
    // shown and enabled.
    if (focused == actions.end() || usable(*focused)) return;
    const auto at = focused - actions.begin();
    // The search goes outward by distance, the earlier neighbour first; e.g. Remove Service at
    // index 2 tries index 1, then index 3, which is out of range, then index 0.
    for (std::ptrdiff_t distance = 1; distance < std::ssize(actions); ++distance)
        for (const auto index : {at - distance, at + distance})
            if (index >= 0 && index < std::ssize(actions) && usable(actions[static_cast<std::size_t>(index)])) {
                // TabFocusReason is passed only when the keyboard had placed the focus, so the
                // ring moves with it and a focus from the pointer stays without one.
                actions[static_cast<std::size_t>(index)]->setFocus(keyboardRing ? Qt::TabFocusReason
                                                                              : Qt::OtherFocusReason);
                return;
            }
}

// --- General

std::optional<std::string> appVersionLabel(const platform::InfoDictionary& info) {
    const auto shortVersion = info.string("CFBundleShortVersionString");
    if (!shortVersion) return std::nullopt;
    const auto build = info.string("CFBundleVersion");
    // E.g. version 1.2 with build 45 gives "1.2 (45)"; with build 1.2 or no build it gives "1.2";
    // with no short version it gives none, whatever the build.
    if (!build || *build == *shortVersion) return shortVersion;
    return *shortVersion + " (" + *build + ")";
}

GeneralSettingsSection::GeneralSettingsSection(const SettingsEnvironment& environment, QWidget* parent)
    : QWidget(parent),
      preferences_(environment.preferences),
      launchAtLogin_(new SettingsCheckBox(QStringLiteral("Launch at login"), this)),
      launchAtLoginFailure_(
          new StyledLabel(QString(), detailFont(), protectionCriticalTint(), StyledLabel::Wrap::words, this)),
      diagnostics_(new DiagnosticsSettingsBlock(environment, this)) {
    setObjectName(QStringLiteral("generalSection"));
    launchAtLogin_->setObjectName(QStringLiteral("launchAtLoginToggle"));
    launchAtLogin_->setFont(bodyFont());
    launchAtLoginFailure_->setObjectName(QStringLiteral("launchAtLoginFailure"));

    auto* column = pageColumn(this);
    // The toggle with what went wrong the last time it was applied, right under it.
    auto* toggle = new QVBoxLayout;
    toggle->setContentsMargins(0, 0, 0, 0);
    toggle->setSpacing(4);
    toggle->addWidget(launchAtLogin_);
    toggle->addWidget(launchAtLoginFailure_);
    column->addLayout(toggle);
    // The Version row is added only when appVersionLabel finds a short version; otherwise the
    // divider follows the toggle directly.
    if (const auto version = appVersionLabel(*environment.bundleInfo)) {
        auto* row = new StatusFactRow(QStringLiteral("Version"), text(*version), std::nullopt, this);
        row->setObjectName(QStringLiteral("versionRow"));
        column->addWidget(row);
    }
    column->addWidget(new SettingsDivider(this));
    column->addWidget(diagnostics_);

    // Every way the box changes (a click, Space, an assistive Toggle, which emits no click) sets the
    // preference; the preference's own signal moves the box quietly, so it never echoes back.
    connect(launchAtLogin_, &QCheckBox::toggled, preferences_, &AppPreferences::setLaunchAtLogin);
    connect(preferences_, &AppPreferences::launchAtLoginChanged, this, &GeneralSettingsSection::presentPreferences);
    connect(preferences_, &AppPreferences::launchAtLoginFailureChanged, this,
            &GeneralSettingsSection::presentPreferences);
    presentPreferences();
}

void GeneralSettingsSection::presentPreferences() {
    // The blocker holds the box's signals only until this function returns, so setChecked cannot
    // emit toggled and call setLaunchAtLogin again.
    const QSignalBlocker quiet(launchAtLogin_);
    launchAtLogin_->setChecked(preferences_->launchAtLogin());
    const auto& failure = preferences_->launchAtLoginFailure();
    // With no failure the text is emptied as well as hidden, so no earlier failure stays in the
    // label.
    launchAtLoginFailure_->setLabelText(failure ? text(*failure) : QString());
    launchAtLoginFailure_->setVisible(failure.has_value());
}

// --- Updates

AutomaticUpdatesStatus automaticUpdatesStatus(const AppUpdateConfiguration& configuration,
                                              const SoftwareUpdater* updater) {
    const bool usable = configuration.isUsable();
    // A limitation from the updater wins over everything below, but only when the configuration is
    // usable and an updater exists; the value is then "Off" with the limitation as the detail.
    if (usable && updater) {
        if (const auto limitation = updater->limitation()) return {"Off", *limitation};
    }
    const auto& feed = configuration.feedURLString;
    const auto& key = configuration.publicEDKey;
    // Everything but the feed's scheme and host is right: the feed is what to fix.
    const auto decodedKey = key ? AppUpdateConfiguration::decodeStrictBase64(*key) : std::nullopt;
    // Requires a feed and a key that are non-empty and not placeholders, with the key decoding
    // strictly to exactly 32 bytes; then only the feed's security chooses between the two details.
    const bool onlyFeedLeft = !AppUpdateConfiguration::looksLikePlaceholder(feed) &&
                              !AppUpdateConfiguration::looksLikePlaceholder(key) && feed && !feed->empty() && key &&
                              !key->empty() && decodedKey && decodedKey->size() == 32;
    std::string detail = "Not set up in this build.";
    if (onlyFeedLeft)
        detail = AppUpdateConfiguration::isSecureFeedURL(*feed) ? "Velunor can check for new versions."
                                                                : "Updates need a secure HTTPS address.";
    // The value follows usability alone; e.g. a usable configuration with no updater reads "On"
    // with whichever detail the checks above chose.
    return {usable ? "On" : "Off", detail};
}

UpdatesSettingsSection::UpdatesSettingsSection(const SettingsEnvironment& environment, QWidget* parent)
    : QWidget(parent),
      checkForUpdates_(
          button(QStringLiteral("Check for Updates"), VeluGlassButtonRole::standard, "checkForUpdatesButton", this)) {
    setObjectName(QStringLiteral("updatesSection"));
    AppUpdateController* controller = environment.updateController;
    // The row is computed once, when the page is built; only the button follows the controller
    // afterwards.
    const auto status = automaticUpdatesStatus(controller->configuration(), controller->updaterController());
    auto* row = new StatusFactRow(QStringLiteral("Automatic updates"), text(status.value), text(status.detail), this);
    row->setObjectName(QStringLiteral("automaticUpdatesRow"));

    auto* column = pageColumn(this);
    column->addWidget(row);
    column->addWidget(checkForUpdates_, 0, Qt::AlignLeft);

    checkForUpdates_->setEnabled(controller->canCheckForUpdates());
    // After the first read above, the controller's signal drives the button's enabled state
    // directly.
    connect(controller, &AppUpdateController::canCheckForUpdatesChanged, checkForUpdates_, &QWidget::setEnabled);
    connect(checkForUpdates_, &QAbstractButton::clicked, controller, &AppUpdateController::checkForUpdates);
}

// --- Divider

SettingsDivider::SettingsDivider(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("divider"));
    // One pixel high, and stretched across whatever width the column gives it.
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SettingsDivider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The colour is derived from the divider's own palette, so it changes with the palette it is
    // given.
    painter.fillRect(rect(), separatorColor(palette()));
}

}  // namespace velunor
