// A check box drawn for the settings window: its box keeps at least 3:1 against the page in light and
// dark (the desktop style's outline is darker than a dark window, and all but vanishes there), the
// accent with a check mark when on, and the kit's keyboard focus ring.
#pragma once

#include <QCheckBox>

#include "app/ui/kit/keyboard_focus.h"

namespace velunor {

class SettingsCheckBox final : public KeyboardFocusRing<QCheckBox> {
    Q_OBJECT
public:
    explicit SettingsCheckBox(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    static constexpr int boxSize = 16;
    // From the box to its text.
    static constexpr int textGap = 10;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

}  // namespace velunor
