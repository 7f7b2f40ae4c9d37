// Focus rings for keyboard users only: a control draws its ring when the keyboard moved focus to
// it, not when a window hands its first control the focus as it becomes active or opens.
#pragma once

#include <QFocusEvent>

namespace velunor {

inline bool isKeyboardFocusReason(Qt::FocusReason reason) {
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
}

template <typename Base>
class KeyboardFocusRing : public Base {
public:
    using Base::Base;

protected:
    bool showsFocusRing() const { return this->hasFocus() && keyboardFocus_; }
    void focusInEvent(QFocusEvent* event) override {
        keyboardFocus_ = isKeyboardFocusReason(event->reason());
        Base::focusInEvent(event);
    }
    void focusOutEvent(QFocusEvent* event) override {
        keyboardFocus_ = false;
        Base::focusOutEvent(event);
    }

private:
    bool keyboardFocus_ = false;
};

}  // namespace velunor
