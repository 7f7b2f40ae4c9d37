// Focus rings for keyboard users only: a control draws its ring when the keyboard moved focus to
// it, not when a window hands its first control the focus as it becomes active or opens. A window
// that loses and regains the keyboard leaves its control's ring as it was.
//
// The kit's buttons also take Return and Enter as a press, as Space already is, and can have their
// action switched off while they keep the focus (a busy tile): a user who pressed it stays where
// they were and hears its new name, instead of being moved to whatever comes next.
#pragma once

#include <QAbstractButton>
#include <QAccessible>
#include <QFocusEvent>
#include <QKeyEvent>
#include <type_traits>

namespace velunor {

inline bool isKeyboardFocusReason(Qt::FocusReason reason) {
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
}

// Whether a widget's action may run: false while its owner switched the action off (the widget stays
// enabled and focusable). Read by the painting, the accessibility layer and the geometry report.
inline bool isActionEnabled(const QObject& widget) {
    const QVariant enabled = widget.property("actionEnabled");
    return !enabled.isValid() || enabled.toBool();
}

// Whether the person's last press was a key rather than the pointer: what brought them to where the
// keyboard goes next. Follows the application's input from the first kit control made on.
bool lastInputWasKeyboard();
void followInputDevice();

// Whether a control draws its ring while it has the focus. Kept on the control, so that a focus that
// comes back with its window (Qt's ActiveWindowFocusReason, often a turn after the control was given
// it) shows what it showed, or what it was handed with.
inline constexpr char keyboardRingProperty[] = "keyboardFocusRing";
inline bool keyboardRing(const QObject& control) { return control.property(keyboardRingProperty).toBool(); }

// Moves the focus to a control, with its ring or without, also into a window that is not active yet.
inline void moveFocus(QWidget* control, bool ring) {
    control->setProperty(keyboardRingProperty, ring);
    control->setFocus(ring ? Qt::ShortcutFocusReason : Qt::OtherFocusReason);
    control->update();
}

// Gives the keyboard to a control after a dialog or sheet closed, or the control that had it went:
// its window is activated explicitly, since no window manager may be there to do it, and its ring
// shows when the keyboard brought the person there.
inline void giveFocusBack(QWidget* control) {
    if (!control || !control->isVisible() || !control->isEnabled()) return;
    control->window()->activateWindow();
    moveFocus(control, lastInputWasKeyboard());
}

template <typename Base>
class KeyboardFocusRing : public Base {
public:
    explicit KeyboardFocusRing(QWidget* parent = nullptr) : Base(parent) { followInputDevice(); }

    // Off: clicks, keys and an assistive press do nothing, drawn dimmed, read as unavailable; the
    // focus stays.
    void setActionEnabled(bool enabled) {
        if (isActionEnabled(*this) == enabled) return;
        this->setProperty("actionEnabled", enabled);
        if constexpr (std::is_base_of_v<QAbstractButton, Base>) {
            if (!enabled) this->setDown(false);
        }
        QAccessible::State changed;
        changed.disabled = true;
        QAccessibleStateChangeEvent event(this, changed);
        QAccessible::updateAccessibility(&event);
        this->update();
        actionEnabledChanged();
    }
    bool actionEnabled() const { return isActionEnabled(*this); }
    // The keyboard brought the focus here (its ring shows).
    bool hasKeyboardFocus() const { return showsFocusRing(); }

protected:
    virtual void actionEnabledChanged() {}

    bool showsFocusRing() const { return this->hasFocus() && keyboardRing(*this); }
    void focusInEvent(QFocusEvent* event) override {
        if (!windowMoved(event->reason()))
            this->setProperty(keyboardRingProperty, isKeyboardFocusReason(event->reason()));
        Base::focusInEvent(event);
    }
    void focusOutEvent(QFocusEvent* event) override {
        if (!windowMoved(event->reason())) this->setProperty(keyboardRingProperty, false);
        Base::focusOutEvent(event);
    }
    bool event(QEvent* event) override {
        if (!actionEnabled()) {
            switch (event->type()) {
                case QEvent::MouseButtonPress:
                case QEvent::MouseButtonRelease:
                case QEvent::MouseButtonDblClick: event->accept(); return true;
                case QEvent::KeyPress:
                case QEvent::KeyRelease:
                    if (isPressKey(static_cast<QKeyEvent*>(event)->key())) {
                        event->accept();
                        return true;
                    }
                    break;
                default: break;
            }
        }
        return Base::event(event);
    }
    void keyPressEvent(QKeyEvent* event) override {
        if constexpr (std::is_base_of_v<QAbstractButton, Base>) {
            if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
                (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
                // A held key presses once.
                if (!event->isAutoRepeat()) this->click();
                event->accept();
                return;
            }
        }
        Base::keyPressEvent(event);
    }

private:
    static bool isPressKey(int key) {
        return key == Qt::Key_Space || key == Qt::Key_Select || key == Qt::Key_Return || key == Qt::Key_Enter;
    }
    // The window, or a popup over it, took or gave back the keyboard; the control kept it.
    static bool windowMoved(Qt::FocusReason reason) {
        return reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason;
    }
};

}  // namespace velunor
