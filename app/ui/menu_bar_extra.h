// The menu-bar extra on a Linux desktop: a tray icon (QSystemTrayIcon: StatusNotifierItem where the
// desktop runs a watcher, XEmbed otherwise) that shows the model's symbol and opens the panel as a
// popup beside it. Where the desktop has no tray, the panel is an ordinary window instead, shown at
// launch, so the application is never invisible; closing that window quits.
#pragma once

#include <QElapsedTimer>
#include <QIcon>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>

#include "app/shell/app_update.h"
#include "app/shell/model_presenter.h"
#include "app/ui/kit/geometry_report.h"
#include "app/ui/kit/symbol_library.h"
#include "app/ui/menu_bar_content_view.h"

class QMenu;

namespace velunor {

// Where the panel goes for an icon at anchor (global coordinates): its left edge at the icon's,
// below the icon when the icon is in the upper half of the screen and above it otherwise, 4 apart,
// and moved to at least 6 inside available (the screen's area without panels) where it would leave it.
QRect panelPlacement(QSize panel, QRect anchor, QRect available);

// The tray icon of a symbol: the symbol in the desktop's text colour at the usual tray sizes, each
// drawn when it is first asked for (the tray asks for one; drawing them all held up the launch).
QIcon menuBarIcon(std::shared_ptr<const SymbolLibrary> symbols, const QString& systemName, const QPalette& palette);

// Qt's window of the tray icon on an XEmbed tray, which Qt makes privately: its class has no
// meta-object of its own, so only its class name tells it. The accessibility tree asks here too.
bool isTrayIconWindow(const QWidget& widget);

// Builds the panel's content; called once, when the panel is first needed.
using MenuContentFactory = std::function<MenuBarContentView*()>;

// The panel's window, sized to the panel as its content changes. The content is built when the
// window is prepared, first shown or asked for it; not at launch: building it loads the fonts, which
// would hold up the icon's appearance.
class MenuPanelWindow final : public QWidget {
    Q_OBJECT
public:
    // popup: frameless, closed by a click elsewhere or Escape; window: an ordinary window.
    enum class Mode { popup, window };

    MenuPanelWindow(Mode mode, MenuContentFactory makeContent);
    Mode mode() const { return mode_; }
    // Builds the content first when it does not exist yet.
    MenuBarContentView* content();
    bool hasContent() const { return content_ != nullptr; }
    // Builds the content and the native window ahead of the first opening, so that a click then
    // only shows them.
    void prepare();
    void setVisible(bool visible) override;

    // Shows the panel next to anchor, which it keeps beside the icon while the panel resizes.
    void showNear(QRect anchor);

signals:
    void shown();
    void hidden();
    // In window mode: the user closed the window.
    void closeRequested();
    void geometryChanged();
    // In popup mode: a click outside the panel, which closes it.
    void clickedOutside();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void place();

    Mode mode_;
    MenuContentFactory makeContent_;
    MenuBarContentView* content_ = nullptr;
    QRect anchor_;
};

class MenuBarExtra final : public QObject {
    Q_OBJECT
public:
    struct Options {
        bool trayAvailable = false;
        // Where the windows are reported (tests find the controls there); the extra adds its icon's
        // place and symbol and the model's message. Null: nowhere.
        GeometryReport* report = nullptr;
    };

    // The content it makes is the panel's; the presenter and the update controller outlive the extra.
    MenuBarExtra(ModelPresenter& presenter, AppUpdateController& updateController, MenuContentFactory makeContent,
                 Options options, QObject* parent = nullptr);
    ~MenuBarExtra() override;

    // None without a tray.
    QSystemTrayIcon* trayIcon() const { return tray_.get(); }
    // The tray's window of the icon (Qt's, for the XEmbed tray), found when the icon is shown; null
    // before, without a tray, or where the host draws the icon itself.
    QWidget* trayIconWindow() const { return iconWindow_; }
    MenuPanelWindow* panel() const { return panel_.get(); }
    // The symbol the icon shows.
    const QString& iconSymbol() const { return iconSymbol_; }

    // Shows the icon, or without a tray the panel's window.
    void show();
    // Builds the panel once the pointer reaches iconWindow (the tray's window of the icon, found
    // when the icon is shown), in the time a person takes to click: the opening then only shows it.
    // Not at launch, where it would load the fonts for a panel that may not be opened for hours. A
    // click or a press that comes first builds it as it opens.
    void prepareWhenPointedAt(QWidget* iconWindow);
    // Once the model's state has gone quiet for `quiet` after start, reads what the panel's first
    // opening would read first (the desktop's font configuration, the icons), so that an opening by
    // keyboard or screen reader, with no pointer resting on the icon, does not wait for them.
    // Not the whole panel: its text's glyphs would hold a few megabytes from launch on.
    void prepareFirstOpeningOnceSettled(std::chrono::milliseconds quiet);
    bool firstOpeningPrepared() const { return firstOpeningPrepared_; }
    // The icon's click at anchor: opens the panel, or closes it when it is open. The click that
    // closed the popup from outside opens nothing.
    void activate(QRect anchor);
    // Opens the panel beside the icon, or brings it forward when it is open: what a second start of
    // the application asks of the running one.
    void openPanel();
    // Closes the popup panel, which holds the keyboard while it is open, before another window of
    // the application takes it. A panel that is a window of its own stays.
    void closePopup();

signals:
    // Each time the panel appears.
    void contentAppeared();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showSymbol();
    // Where the icon is; where the pointer is when the tray does not tell.
    QRect iconAnchor() const;
    QJsonObject reportedFacts() const;

    ModelPresenter& presenter_;
    AppUpdateController& updateController_;
    Options options_;
    std::unique_ptr<MenuPanelWindow> panel_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    QString iconSymbol_;
    QElapsedTimer clickedOutsideAt_;
    QPointer<QWidget> iconWindow_;
    QTimer settling_;
    bool firstOpeningPrepared_ = false;
};

}  // namespace velunor
