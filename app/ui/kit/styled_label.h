// Text in one of the kit's fonts and foreground styles. The colour is taken from the palette when the
// text is drawn; wrapping labels grow in height for their width instead of cutting text off.
#pragma once

#include <QLabel>

#include "app/ui/kit/glass_surfaces.h"

namespace velunor {

// text as it fits in at most `lines` lines of `width` when wrapped at words: unchanged when it fits,
// else its last line ends with an ellipsis.
QString textWithinLines(const QString& text, const QFont& font, int width, int lines);
// The narrowest width up to `width` at which text wraps at words into no more lines than at `width`.
int balancedLineWidth(const QString& text, const QFont& font, int width);

// A widget's accessible name or description, set only when it differs: Qt announces every call as a
// change, and a screen reader speaks each one.
void updateAccessibleName(QWidget& widget, const QString& name);
void updateAccessibleDescription(QWidget& widget, const QString& description);

class StyledLabel : public QLabel {
    Q_OBJECT
public:
    enum class Wrap { none, words };
    StyledLabel(const QString& text, const QFont& font, ForegroundStyle style, Wrap wrap, QWidget* parent = nullptr);

    ForegroundStyle foreground() const { return style_; }
    void setForeground(ForegroundStyle style);
    // Sets the text and the accessible name it is read by.
    void setLabelText(const QString& text);
    // At most this many wrapped lines: a longer text ends its last one with an ellipsis. 0: no limit.
    void setMaximumLines(int lines);
    // Wrapped lines of even length: as many lines as at the full width, but no last line left with a
    // single word.
    void setBalancedLines(bool balanced);
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void paintLabel(QPaintEvent* event);

private:
    ForegroundStyle style_;
    int maximumLines_ = 0;
    bool balancedLines_ = false;
};

}  // namespace velunor
