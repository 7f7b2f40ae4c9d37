// The status bar and its items, as far as the menu-bar icon's placement needs them: the items, the
// name each is stored under, and whether it shows a button. On Linux the status bar is the
// application's own tray icons; an icon's stored name is its object name.
#pragma once

#include <QObject>
#include <QPointer>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velunor::desktop {

class StatusItem {
public:
    virtual ~StatusItem() = default;
    virtual std::optional<std::string> autosaveName() const = 0;
    virtual void setAutosaveName(const std::string& name) = 0;
    virtual bool hasButton() const = 0;
};

class StatusBar {
public:
    virtual ~StatusBar() = default;
    // The items in the order they were added; possibly none.
    virtual std::vector<std::shared_ptr<StatusItem>> items() const = 0;
};

// Tray icons (any object with a "visible" property, such as QSystemTrayIcon) registered by the
// interface that creates them. An icon that is destroyed leaves the bar.
class TrayStatusBar final : public StatusBar {
public:
    void addItem(QObject* trayIcon);
    std::vector<std::shared_ptr<StatusItem>> items() const override;

private:
    std::vector<QPointer<QObject>> icons_;
};

}  // namespace velunor::desktop
