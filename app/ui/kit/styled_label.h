// Text in one of the kit's fonts and foreground styles. The colour is taken from the palette when the
// text is drawn; wrapping labels grow in height for their width instead of cutting text off.
#pragma once

#include <QLabel>

#include "app/ui/kit/glass_surfaces.h"

namespace velunor {

class StyledLabel : public QLabel {
    Q_OBJECT
public:
    enum class Wrap { none, words };
    StyledLabel(const QString& text, const QFont& font, ForegroundStyle style, Wrap wrap, QWidget* parent = nullptr);

    ForegroundStyle foreground() const { return style_; }
    void setForeground(ForegroundStyle style);
    // Sets the text and the accessible name it is read by.
    void setLabelText(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ForegroundStyle style_;
};

}  // namespace velunor
