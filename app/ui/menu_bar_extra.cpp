#include "app/ui/menu_bar_extra.h"

#include <xcb/xcb.h>
#include <QAccessible>
#include <QCloseEvent>
#include <QCursor>
#include <QFontDatabase>
#include <QApplication>
#include <QGuiApplication>
#include <QTimer>
#include <QIconEngine>
#include <QJsonObject>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>

#include "app/ui/accessibility.h"

namespace velunor {

namespace {

constexpr int anchorGap = 4;
// The panel keeps off the screen's edges.
constexpr int screenMargin = 6;
// A click on the icon while the popup is open first closes the popup; the same click must not open
// it again.
constexpr qint64 reopenGuardMilliseconds = 300;

// A compositing manager runs on the display (it owns _NET_WM_CM_S<screen>): only then can a window's
// corners be see-through.
bool compositorRunning() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection) return false;
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(0);
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, static_cast<uint16_t>(name.size()), name.constData()), nullptr);
    if (!atom) return false;
    xcb_get_selection_owner_reply_t* owner =
        atom->atom ? xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr)
                   : nullptr;
    const bool running = owner && owner->owner != XCB_NONE;
    std::free(owner);
    std::free(atom);
    return running;
}

// An icon of the symbol at the usual tray sizes, each drawn on first use and kept. It answers as
// an icon holding all of them would: a size asked for gets the smallest of them that covers it (the
// largest when none does), scaled down to fit.
class SymbolIconEngine final : public QIconEngine {
public:
    SymbolIconEngine(std::shared_ptr<const SymbolLibrary> symbols, QString name, QColor ink)
        : symbols_(std::move(symbols)), name_(std::move(name)), ink_(ink) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        draw(rect.size() * painter->device()->devicePixelRatio());
        drawn_.paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        draw(size);
        return drawn_.actualSize(size, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        draw(size);
        return drawn_.pixmap(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        QList<QSize> sizes;
        if (mode == QIcon::Normal && state == QIcon::Off)
            for (const int edge : edges) sizes.append(QSize(edge, edge));
        return sizes;
    }
    QString key() const override { return QStringLiteral("velunor-symbol"); }
    QIconEngine* clone() const override { return new SymbolIconEngine(*this); }

private:
    static constexpr std::array edges{16, 22, 24, 32, 48, 64};

    void draw(const QSize& size) {
        const int wanted = std::max(size.width(), size.height());
        const auto covering = std::find_if(edges.begin(), edges.end(), [&](int edge) { return edge >= wanted; });
        const int edge = covering != edges.end() ? *covering : edges.back();
        if (!drawnEdges_.insert(edge).second) return;
        drawn_.addPixmap(QPixmap::fromImage(symbols_->image(name_, edge, ink_)));
    }

    std::shared_ptr<const SymbolLibrary> symbols_;
    QString name_;
    QColor ink_;
    QIcon drawn_;
    std::set<int> drawnEdges_;
};

}  // namespace

QRect panelPlacement(QSize panel, QRect anchor, QRect available) {
    QRect placed(QPoint(anchor.left(), 0), panel);
    if (anchor.center().y() <= available.center().y())
        placed.moveTop(anchor.bottom() + 1 + anchorGap);
    else
        placed.moveBottom(anchor.top() - 1 - anchorGap);
    const QRect inside = available.adjusted(screenMargin, screenMargin, -screenMargin, -screenMargin);
    auto clamped = [](int value, int low, int high) { return std::clamp(value, low, std::max(low, high)); };
    placed.moveLeft(clamped(placed.left(), inside.left(), inside.right() + 1 - panel.width()));
    placed.moveTop(clamped(placed.top(), inside.top(), inside.bottom() + 1 - panel.height()));
    return placed;
}

QIcon menuBarIcon(std::shared_ptr<const SymbolLibrary> symbols, const QString& systemName, const QPalette& palette) {
    return QIcon(
        new SymbolIconEngine(std::move(symbols), systemName, palette.color(QPalette::Active, QPalette::WindowText)));
}

// --- MenuPanelWindow

MenuPanelWindow::MenuPanelWindow(Mode mode, MenuContentFactory makeContent)
    : mode_(mode), makeContent_(std::move(makeContent)) {
    setObjectName(QStringLiteral("menuPanel"));
    if (mode_ == Mode::popup) {
        // See-through rounded corners, antialiased, where a compositor blends them (and draws the
        // popup's shadow); without one an opaque square panel, never a jagged 1-bit shape.
        setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
        if (compositorRunning())
            setAttribute(Qt::WA_TranslucentBackground, true);
        else
            setProperty("squarePanel", true);
        // The click that closes the popup goes nowhere else (it would reopen the panel on the icon).
        setAttribute(Qt::WA_NoMouseReplay, true);
    } else {
        setWindowFlags(Qt::Window);
    }
    setWindowTitle(QStringLiteral("Velunor"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);  // always the panel's own size
}

MenuBarContentView* MenuPanelWindow::content() {
    if (!content_) {
        content_ = makeContent_();
        layout()->addWidget(content_);
    }
    return content_;
}

void MenuPanelWindow::prepare() {
    content();
    layout()->activate();
    create();
}

void MenuPanelWindow::setVisible(bool visible) {
    const bool opening = visible && !isVisible();
    // Each opening starts at the top, not on whatever was used last.
    if (opening) content()->focusFirstControl();
    // With no other window active, a closed popup's control stays the application's focus widget; the
    // opening that focuses it again is no change to Qt, which then tells a screen reader nothing.
    QWidget* unchanged = opening && QApplication::focusWidget() == focusWidget() ? focusWidget() : nullptr;
    QWidget::setVisible(visible);
    if (unchanged && unchanged->hasFocus()) {
        QAccessibleEvent focused(unchanged, QAccessible::Focus);
        QAccessible::updateAccessibility(&focused);
    }
}

void MenuPanelWindow::showNear(QRect anchor) {
    anchor_ = anchor;
    prepare();  // placed by its content's size
    place();
    show();
    raise();
    activateWindow();
}

void MenuPanelWindow::place() {
    if (mode_ != Mode::popup || anchor_.isNull()) return;
    QScreen* screen = QGuiApplication::screenAt(anchor_.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    move(panelPlacement(size(), anchor_, screen->availableGeometry()).topLeft());
}

void MenuPanelWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    emit shown();
}

void MenuPanelWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    emit hidden();
}

void MenuPanelWindow::mousePressEvent(QMouseEvent* event) {
    if (mode_ == Mode::popup && !rect().contains(event->position().toPoint())) emit clickedOutside();
    QWidget::mousePressEvent(event);
}

void MenuPanelWindow::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    emit geometryChanged();
}

void MenuPanelWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    emit geometryChanged();
    if (mode_ == Mode::popup) {
        place();  // the panel grew or shrank: it stays beside the icon
    }
}

void MenuPanelWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    if (mode_ == Mode::window) {
        emit closeRequested();
        return;
    }
    // Hidden, not closed: a closed window loses its native window, which every opening would then
    // make again.
    hide();
}

// --- MenuBarExtra

MenuBarExtra::MenuBarExtra(ModelPresenter& presenter, AppUpdateController& updateController,
                           MenuContentFactory makeContent, Options options, QObject* parent)
    : QObject(parent), presenter_(presenter), updateController_(updateController), options_(std::move(options)) {
    installAccessibility();
    auto makeConnectedContent = [this, makeContent = std::move(makeContent)] {
        auto* content = makeContent();
        connect(panel_.get(), &MenuPanelWindow::closeRequested, content, &MenuBarContentView::quit);
        if (options_.report)
            connect(content, &MenuBarContentView::contentChanged, options_.report, &GeometryReport::schedule);
        return content;
    };
    panel_ = std::make_unique<MenuPanelWindow>(
        options_.trayAvailable ? MenuPanelWindow::Mode::popup : MenuPanelWindow::Mode::window,
        std::move(makeConnectedContent));
    connect(panel_.get(), &MenuPanelWindow::shown, this, &MenuBarExtra::contentAppeared);
    connect(panel_.get(), &MenuPanelWindow::clickedOutside, this, [this] { clickedOutsideAt_.start(); });
    if (options_.report) {
        options_.report->addFacts(
            [self = QPointer<MenuBarExtra>(this)] { return self ? self->reportedFacts() : QJsonObject(); });
        // The message changes also while the panel is closed or not built yet, when nothing is painted.
        connect(&presenter_, &ModelPresenter::statusChanged, options_.report, &GeometryReport::schedule);
        connect(&presenter_, &ModelPresenter::messageChanged, options_.report, &GeometryReport::schedule);
    }

    if (options_.trayAvailable) {
        tray_ = std::make_unique<QSystemTrayIcon>();
        tray_->setToolTip(QStringLiteral("Velunor"));
        connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) activate(iconAnchor());
        });
        // The application menu's one command.
        menu_ = std::make_unique<QMenu>();
        auto* check = menu_->addAction(QStringLiteral("Check for Updates"), &updateController_,
                                       &AppUpdateController::checkForUpdates);
        check->setEnabled(updateController_.canCheckForUpdates());
        connect(&updateController_, &AppUpdateController::canCheckForUpdatesChanged, check, &QAction::setEnabled);
        tray_->setContextMenu(menu_.get());
        // A screen reader's press on the icon is its click.
        setTrayIconAccessibleAction(
            [self = QPointer<MenuBarExtra>(this)] {
                if (self && self->tray_) self->activate(self->tray_->geometry());
            },
            QStringLiteral("Velunor"));
    }
    connect(&presenter_, &ModelPresenter::statusChanged, this, &MenuBarExtra::showSymbol);
    showSymbol();
}

bool isTrayIconWindow(const QWidget& widget) {
    return widget.isWindow() && QByteArray(widget.metaObject()->className()) == "QSystemTrayIconSys";
}

MenuBarExtra::~MenuBarExtra() {
    setTrayIconAccessibleAction(nullptr, QString());
    tray_.reset();  // before the menu it shows
}

void MenuBarExtra::show() {
    if (!tray_) {
        panel_->show();
        return;
    }
    tray_->show();
    for (QWidget* window : QApplication::topLevelWidgets())
        if (isTrayIconWindow(*window)) prepareWhenPointedAt(window);
}

void MenuBarExtra::prepareWhenPointedAt(QWidget* iconWindow) {
    if (iconWindow_) iconWindow_->removeEventFilter(this);
    iconWindow_ = iconWindow;
    if (iconWindow_ && !panel_->hasContent()) iconWindow_->installEventFilter(this);
}

bool MenuBarExtra::eventFilter(QObject* watched, QEvent* event) {
    if (watched == iconWindow_ && event->type() == QEvent::Enter) {
        iconWindow_->removeEventFilter(this);
        // After the turn that delivered it, so the pointer's arrival is not held up.
        QTimer::singleShot(0, panel_.get(), [panel = panel_.get()] { panel->prepare(); });
    }
    return QObject::eventFilter(watched, event);
}

void MenuBarExtra::prepareFirstOpeningOnceSettled(std::chrono::milliseconds quiet) {
    settling_.setSingleShot(true);
    settling_.setInterval(quiet);
    connect(&settling_, &QTimer::timeout, this, [this] {
        disconnect(&presenter_, &ModelPresenter::statusChanged, &settling_, nullptr);
        if (firstOpeningPrepared_) return;
        firstOpeningPrepared_ = true;
        // The font configuration and the icons only: the glyphs that building the panel loads next
        // would stay in memory from here on.
        if (!panel_->hasContent()) {
            QFontDatabase::families();
            SymbolLibrary::shared().readAll();  // small, and their parsing is a part of the first paint
        }
    });
    // Each change of state while the model settles puts it off.
    connect(&presenter_, &ModelPresenter::statusChanged, &settling_, qOverload<>(&QTimer::start));
    settling_.start();
}

void MenuBarExtra::activate(QRect anchor) {
    if (panel_->isVisible()) {
        panel_->hide();
        return;
    }
    if (clickedOutsideAt_.isValid() && clickedOutsideAt_.elapsed() < reopenGuardMilliseconds) return;
    panel_->showNear(anchor);
}

void MenuBarExtra::openPanel() {
    if (!panel_->isVisible()) {
        panel_->showNear(iconAnchor());
        return;
    }
    panel_->raise();
    panel_->activateWindow();
}

QRect MenuBarExtra::iconAnchor() const {
    if (!tray_) return {};
    const QRect geometry = tray_->geometry();
    // A StatusNotifierItem host does not tell where the icon is: a click on it is where the pointer is.
    return geometry.isValid() ? geometry : QRect(QCursor::pos(), QSize(1, 1));
}

void MenuBarExtra::closePopup() {
    if (panel_->mode() == MenuPanelWindow::Mode::popup) panel_->hide();
}

void MenuBarExtra::showSymbol() {
    iconSymbol_ = QString::fromStdString(presenter_.status().statusSymbolName);
    const QIcon icon = menuBarIcon(SymbolLibrary::sharedPointer(), iconSymbol_, QGuiApplication::palette());
    if (tray_) tray_->setIcon(icon);
    // A popup shows no icon of its own; setting one would draw it at every size for nothing.
    if (panel_->mode() == MenuPanelWindow::Mode::window) panel_->setWindowIcon(icon);
}

QJsonObject MenuBarExtra::reportedFacts() const {
    QJsonObject facts{{"symbol", iconSymbol_}, {"message", QString::fromStdString(presenter_.message())}};
    if (tray_) facts.insert("trayIcon", reportedRect(tray_->geometry()));
    return facts;
}

}  // namespace velunor
