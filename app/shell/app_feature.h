// How an optional feature joins the application without the shell or the interface naming it: its
// runtime side (started once, refreshed at launch and after lifecycle events), and a bridge through
// which it shows one status line in the menu and one section in the settings window.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace velunor {

// Used on the GUI thread. Both return at once; a feature that waits starts a task of its own.
class AppFeatureRuntime {
public:
    virtual ~AppFeatureRuntime() = default;
    // Called once, before the first refresh.
    virtual void start() = 0;
    // forceApply: re-apply the protection state the feature wants (at launch), not only re-evaluate.
    virtual void refresh(bool forceApply) = 0;
};

class AppFeatureBridge final : public QObject {
    Q_OBJECT
public:
    // Builds the section's content for the settings window.
    using SettingsSectionFactory = std::function<QWidget*(QWidget* parent)>;

    explicit AppFeatureBridge(QObject* parent = nullptr) : QObject(parent) {}

    // Written by the feature, shown by the menu while present.
    const std::optional<std::string>& menuStatusText() const { return menuStatusText_; }
    void setMenuStatusText(std::optional<std::string> text);

    // Set once by the application entry; the settings window lists the feature's section only
    // while it is present.
    const SettingsSectionFactory& settingsSection() const { return settingsSection_; }
    void setSettingsSection(SettingsSectionFactory section) { settingsSection_ = std::move(section); }

signals:
    void menuStatusTextChanged();

private:
    std::optional<std::string> menuStatusText_;
    SettingsSectionFactory settingsSection_;
};

// A feature as the application entry plugs it in.
struct AppFeatureSet {
    std::shared_ptr<AppFeatureBridge> bridge;
    std::shared_ptr<AppFeatureRuntime> runtime;
};

}  // namespace velunor
