/*
 * Keeps weak pointers to the tray icons it is given, and on each items() call wraps every icon
 * still alive in a new TrayStatusItem, which uses the icon's object name as the stored name and
 * its "visible" property as whether a button shows.
 */
#include "platform/desktop/status_bar.h"

#include <QVariant>

namespace velunor::desktop {

namespace {

class TrayStatusItem final : public StatusItem {
public:
    explicit TrayStatusItem(QObject* icon) : icon_(icon) {}

    std::optional<std::string> autosaveName() const override {
        if (!icon_ || icon_->objectName().isEmpty()) return std::nullopt;
        return icon_->objectName().toStdString();
    }
    void setAutosaveName(const std::string& name) override {
        if (icon_) icon_->setObjectName(QString::fromStdString(name));
    }
    // A tray icon is the item's button while it is shown.
    bool hasButton() const override { return icon_ && icon_->property("visible").toBool(); }

private:
    QPointer<QObject> icon_;
};

}  // namespace

void TrayStatusBar::addItem(QObject* trayIcon) {
    if (trayIcon) icons_.emplace_back(trayIcon);
}

std::vector<std::shared_ptr<StatusItem>> TrayStatusBar::items() const {
    std::vector<std::shared_ptr<StatusItem>> result;
    // Icons destroyed since addItem read as null here and are skipped.
    for (const auto& icon : icons_)
        if (icon) result.push_back(std::make_shared<TrayStatusItem>(icon.data()));
    return result;
}

}  // namespace velunor::desktop
