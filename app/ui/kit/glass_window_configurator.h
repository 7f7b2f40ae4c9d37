// Restyles the window that hosts it so that the glass drawn by the content is the window's only
// visible background: non-opaque, a practically invisible background colour, and on request no
// visible title bar, content under it and dragging by the background. Nothing is ever undone.
#pragma once

#include <QColor>
#include <QObject>
#include <QWidget>
#include <cstdint>
#include <functional>

namespace velunor {

// The window the configurator styles, in the terms of the desktop's window API.
class ChromeWindow {
public:
    enum class TitleVisibility { visible = 0, hidden = 1 };
    // Components 0 to 1, kept exactly as given.
    struct Color {
        double red, green, blue, alpha;
        bool operator==(const Color&) const = default;
    };
    static constexpr std::uint64_t fullSizeContentViewMask = std::uint64_t{1} << 15;

    virtual ~ChromeWindow() = default;
    virtual void setOpaque(bool opaque) = 0;
    virtual void setBackgroundColor(const Color& color) = 0;
    virtual void setTitlebarAppearsTransparent(bool transparent) = 0;
    virtual void setTitleVisibility(TitleVisibility visibility) = 0;
    virtual std::uint64_t styleMask() const = 0;
    virtual void setStyleMask(std::uint64_t mask) = 0;
    virtual void setMovableByWindowBackground(bool movable) = 0;
};

// A Qt top-level widget as a ChromeWindow. Its flags only take full effect while the native window
// does not exist yet, so screens add their chrome before they are first shown; a window that
// already exists is recreated with the new flags (and shown again if it was visible).
class QtChromeWindow : public QObject, public ChromeWindow {
    Q_OBJECT
public:
    // The one adapter of window, made on first use and owned by it.
    static QtChromeWindow* of(QWidget* window);

    void setOpaque(bool opaque) override;
    void setBackgroundColor(const Color& color) override;
    void setTitlebarAppearsTransparent(bool transparent) override;
    void setTitleVisibility(TitleVisibility visibility) override;
    std::uint64_t styleMask() const override { return styleMask_; }
    void setStyleMask(std::uint64_t mask) override;
    void setMovableByWindowBackground(bool movable) override;

    Color backgroundColor() const { return background_; }
    bool titlebarAppearsTransparent() const { return titlebarTransparent_; }
    TitleVisibility titleVisibility() const { return titleVisibility_; }
    bool movableByWindowBackground() const { return movable_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit QtChromeWindow(QWidget* window);
    void setWindowFlag(Qt::WindowType flag, bool on);

    QWidget* window_;
    Color background_{1, 1, 1, 1};
    bool titlebarTransparent_ = false;
    TitleVisibility titleVisibility_ = TitleVisibility::visible;
    std::uint64_t styleMask_;
    bool movable_ = false;
};

// An invisible widget placed behind a screen's content. Styling happens when it enters a window
// (a new parent) and on every update; before it is in a window nothing changes.
class GlassWindowConfigurator : public QWidget {
    Q_OBJECT
public:
    // Which window a configurator styles: by default the Qt adapter of its top-level widget, or
    // none while it has no parent.
    using WindowLookup = std::function<ChromeWindow*(QWidget* configurator)>;

    explicit GlassWindowConfigurator(bool hidesTitleBar, QWidget* parent = nullptr, WindowLookup lookup = {});

    bool hidesTitleBar() const { return hidesTitleBar_; }
    // The framework's update: takes the new value, then styles the current window.
    void setHidesTitleBar(bool hidesTitleBar);
    void configureWindow();

    // White with alpha 0.00001: invisible, yet not fully clear.
    static constexpr ChromeWindow::Color nearlyClear{1, 1, 1, 0.00001};

protected:
    bool event(QEvent* event) override;

private:
    bool hidesTitleBar_;
    WindowLookup lookup_;
};

// Puts a configurator behind content where the platform draws glass (the settings window passes
// true, the menu panel false); elsewhere content is left as it is. Returns the configurator or null.
GlassWindowConfigurator* glassWindowChrome(QWidget* content, bool hidesTitleBar);

}  // namespace velunor
