#include "app/ui/kit/glass_window_configurator.h"

#include <QEvent>
#include <QMouseEvent>
#include <QWindow>

#include "app/ui/kit/glass_surfaces.h"

namespace velunor {

namespace {

// The desktop window API's bits for a titled, closable, miniaturizable, resizable window.
constexpr std::uint64_t titledWindowMask = 1 | 2 | 4 | 8;

}  // namespace

// --- QtChromeWindow

QtChromeWindow* QtChromeWindow::of(QWidget* window) {
    if (!window) return nullptr;
    if (auto* existing = window->findChild<QtChromeWindow*>(QString(), Qt::FindDirectChildrenOnly)) return existing;
    return new QtChromeWindow(window);
}

QtChromeWindow::QtChromeWindow(QWidget* window)
    : QObject(window),
      window_(window),
      styleMask_(window->windowFlags().testFlag(Qt::FramelessWindowHint) ? 0 : titledWindowMask) {}

void QtChromeWindow::setWindowFlag(Qt::WindowType flag, bool on) {
    if (window_->windowFlags().testFlag(flag) == on) return;
    const bool wasVisible = window_->isVisible();
    window_->setWindowFlag(flag, on);  // recreates an existing native window, hidden
    if (wasVisible) window_->show();
}

void QtChromeWindow::setOpaque(bool opaque) {
    // Needs an alpha channel in the native window: only honoured before it is created.
    window_->setAttribute(Qt::WA_TranslucentBackground, !opaque);
}

void QtChromeWindow::setBackgroundColor(const Color& color) {
    // Kept, not painted: the near-clear colour only stops a clear window letting clicks through,
    // and an X11 window takes clicks over its whole rectangle anyway.
    background_ = color;
}

void QtChromeWindow::setTitlebarAppearsTransparent(bool transparent) { titlebarTransparent_ = transparent; }

void QtChromeWindow::setTitleVisibility(TitleVisibility visibility) { titleVisibility_ = visibility; }

void QtChromeWindow::setStyleMask(std::uint64_t mask) {
    styleMask_ = mask;
    // Content under a transparent title bar: the window manager's title bar cannot be see-through,
    // so the window goes without one.
    if ((mask & fullSizeContentViewMask) && titlebarTransparent_) setWindowFlag(Qt::FramelessWindowHint, true);
}

void QtChromeWindow::setMovableByWindowBackground(bool movable) {
    movable_ = movable;
    if (movable)
        window_->installEventFilter(this);
    else
        window_->removeEventFilter(this);
}

bool QtChromeWindow::eventFilter(QObject* watched, QEvent* event) {
    // Presses that no control took arrive at the window itself: they drag it.
    if (movable_ && watched == window_ && event->type() == QEvent::MouseButtonPress) {
        auto* press = static_cast<QMouseEvent*>(event);
        if (press->button() == Qt::LeftButton && window_->windowHandle() && window_->windowHandle()->startSystemMove())
            return true;
    }
    return QObject::eventFilter(watched, event);
}

// --- GlassWindowConfigurator

GlassWindowConfigurator::GlassWindowConfigurator(bool hidesTitleBar, QWidget* parent, WindowLookup lookup)
    : QWidget(parent), hidesTitleBar_(hidesTitleBar), lookup_(std::move(lookup)) {
    setObjectName(QStringLiteral("glassWindowConfigurator"));
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    setFocusPolicy(Qt::NoFocus);
    if (!lookup_)
        lookup_ = [](QWidget* configurator) -> ChromeWindow* {
            return configurator->parentWidget() ? QtChromeWindow::of(configurator->window()) : nullptr;
        };
}

void GlassWindowConfigurator::setHidesTitleBar(bool hidesTitleBar) {
    hidesTitleBar_ = hidesTitleBar;
    configureWindow();
}

void GlassWindowConfigurator::configureWindow() {
    ChromeWindow* window = lookup_(this);
    if (!window) return;
    window->setOpaque(false);
    window->setBackgroundColor(nearlyClear);
    if (!hidesTitleBar_) return;
    window->setTitlebarAppearsTransparent(true);
    window->setTitleVisibility(ChromeWindow::TitleVisibility::hidden);
    window->setStyleMask(window->styleMask() | ChromeWindow::fullSizeContentViewMask);
    window->setMovableByWindowBackground(true);
}

bool GlassWindowConfigurator::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::ParentChange) configureWindow();
    return handled;
}

GlassWindowConfigurator* glassWindowChrome(QWidget* content, bool hidesTitleBar) {
    if (!content || !platformGlassAvailable()) return nullptr;
    auto* configurator = new GlassWindowConfigurator(hidesTitleBar);
    configurator->setParent(content);  // entering the window styles it
    configurator->setGeometry(0, 0, 0, 0);
    configurator->lower();
    return configurator;
}

}  // namespace velunor
