/*
 * A QLabel that draws its plain text in a ForegroundStyle colour at the widget's enabled opacity,
 * and can cap word-wrapped text at a number of lines. heightForWidth trims the height the layout
 * asks for to that cap. paintEvent then lays the text out itself: past the cap it draws the
 * earlier lines and ends the last shown one with an ellipsis, else it hands over to paintLabel.
 * Changing the style or the cap repaints, and the cap also makes the layout measure again.
 */
#include "app/ui/styled_label.h"

#include <QPainter>
#include <QStyle>
#include <QTextLayout>

namespace velunor {

// Wrap::words turns on word wrap and lets the label grow vertically to its wrapped height; any
// other wrap keeps QLabel's size policy and no wrapping. Plain text means markup in it is shown as
// written.
StyledLabel::StyledLabel(const QString& text, const QFont& font, ForegroundStyle style, Wrap wrap, QWidget* parent)
    : QLabel(parent), style_(std::move(style)) {
    setTextFormat(Qt::PlainText);
    setFont(font);
    setWordWrap(wrap == Wrap::words);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    if (wrap == Wrap::words) setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    setLabelText(text);
}

void StyledLabel::setForeground(ForegroundStyle style) {
    style_ = std::move(style);
    update();
}

// The accessible name follows the text, so assistive tools read what is shown.
void StyledLabel::setLabelText(const QString& text) {
    setText(text);
    setAccessibleName(text);
}

// Zero or less means no cap; updateGeometry makes the layout ask heightForWidth again.
void StyledLabel::setMaximumLines(int lines) {
    maximumLines_ = lines;
    updateGeometry();
    update();
}

// Example: with a 16 px line spacing, a cap of 2 and no margins, a text that wraps to four lines
// at this width gets 32 rather than 64.
int StyledLabel::heightForWidth(int width) const {
    const int height = QLabel::heightForWidth(width);
    if (maximumLines_ <= 0) return height;
    const QMargins margins = contentsMargins();
    return std::min(height, maximumLines_ * fontMetrics().lineSpacing() + margins.top() + margins.bottom());
}

void StyledLabel::paintEvent(QPaintEvent* event) {
    const QRect area = contentsRect();
    if (maximumLines_ > 0 && wordWrap() && !text().isEmpty()) {
        QTextLayout layout(text(), font());
        QTextOption option(alignment());
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        // Every line is laid out so all are counted, and lastStart keeps where the last shown line
        // begins; with a cap of 3 and five lines it is the first character of the third line.
        int lines = 0;
        int lastStart = 0;
        while (true) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            line.setLineWidth(area.width());
            if (++lines == maximumLines_) lastStart = line.textStart();
        }
        layout.endLayout();
        // Text that fits, with lines at or under the cap, is painted by paintLabel like any other.
        if (lines > maximumLines_) {
            // The lines before the last as laid out, the last one ending in an ellipsis.
            QPainter painter(this);
            painter.setOpacity(enabledOpacity(*this));
            painter.setFont(font());
            painter.setPen(style_.resolve(palette()));
            const QFontMetrics metrics(font());
            const QString head = text().left(lastStart);
            // The head goes in a box exactly cap − 1 lines high, wrapped with the same width, so
            // the lines it draws are those laid out above.
            painter.drawText(QRect(area.left(), area.top(), area.width(), (maximumLines_ - 1) * metrics.lineSpacing()),
                             static_cast<int>(alignment()) | Qt::TextWordWrap, head);
            // The rest of the text is joined into one line by simplified(), which turns newlines
            // and runs of whitespace into single spaces, then cut to the width with a trailing
            // ellipsis.
            const QString tail = metrics.elidedText(text().mid(lastStart).simplified(), Qt::ElideRight, area.width());
            painter.drawText(QRect(area.left(), area.top() + (maximumLines_ - 1) * metrics.lineSpacing(), area.width(),
                                   metrics.lineSpacing()),
                             static_cast<int>(alignment()), tail);
            return;
        }
    }
    paintLabel(event);
}

void StyledLabel::paintLabel(QPaintEvent*) {
    // QLabel measures plain text with the same flags, so what is laid out is what is drawn.
    QPainter painter(this);
    painter.setOpacity(enabledOpacity(*this));
    // The resolved colour goes into a copy of the palette as WindowText, the role drawItemText
    // draws with.
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, style_.resolve(this->palette()));
    int flags = static_cast<int>(alignment());
    if (wordWrap()) flags |= Qt::TextWordWrap;
    style()->drawItemText(&painter, contentsRect(), flags, palette, true, text(), QPalette::WindowText);
}

}  // namespace velunor
