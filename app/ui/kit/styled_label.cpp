/*
 * A plain-text label whose colour comes from a ForegroundStyle resolved at each paint. It can cap
 * wrapped text at a number of lines, with an ellipsis on the last, or balance its line widths.
 * paintEvent chooses between three paths: balanced drawing, drawing the capped text when the cap
 * actually cuts it, and otherwise paintLabel. heightForWidth applies the same cap to the height,
 * so the cut text and its box agree. setLabelText keeps the accessible name equal to the text.
 */
#include "app/ui/kit/styled_label.h"

#include <QPainter>
#include <QStyle>
#include <QTextLayout>

namespace velunor {

// Compares first, so an unchanged name is not set again.
void updateAccessibleName(QWidget& widget, const QString& name) {
    if (widget.accessibleName() != name) widget.setAccessibleName(name);
}

void updateAccessibleDescription(QWidget& widget, const QString& description) {
    if (widget.accessibleDescription() != description) widget.setAccessibleDescription(description);
}

StyledLabel::StyledLabel(const QString& text, const QFont& font, ForegroundStyle style, Wrap wrap, QWidget* parent)
    : QLabel(parent), style_(std::move(style)) {
    setTextFormat(Qt::PlainText);
    setFont(font);
    setWordWrap(wrap == Wrap::words);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Minimum vertically: wrapped text may grow taller than its hint, never shorter.
    if (wrap == Wrap::words) setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    setLabelText(text);
}

void StyledLabel::setForeground(ForegroundStyle style) {
    style_ = std::move(style);
    update();
}

void StyledLabel::setLabelText(const QString& text) {
    setText(text);
    updateAccessibleName(*this, text);
}

void StyledLabel::setMaximumLines(int lines) {
    maximumLines_ = lines;
    updateGeometry();
    update();
}

int StyledLabel::heightForWidth(int width) const {
    const int height = QLabel::heightForWidth(width);
    // Zero or less means no cap. Example: line spacing 17, cap 2, zero margins: a three-line
    // height of 51 becomes 34.
    if (maximumLines_ <= 0) return height;
    const QMargins margins = contentsMargins();
    return std::min(height, maximumLines_ * fontMetrics().lineSpacing() + margins.top() + margins.bottom());
}

QString textWithinLines(const QString& text, const QFont& font, int width, int lines) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    int count = 0;
    int lastStart = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (++count == lines) lastStart = line.textStart();
    }
    layout.endLayout();
    if (count <= lines) return text;
    // The lines before the last as they wrap, then the rest on the last one, cut with an ellipsis.
    const QString tail = QFontMetrics(font).elidedText(text.mid(lastStart).simplified(), Qt::ElideRight, width);
    return text.left(lastStart) + tail;
}

int balancedLineWidth(const QString& text, const QFont& font, int width) {
    const QFontMetrics metrics(font);
    auto height = [&](int at) {
        // The very tall rectangle keeps the height from limiting the measurement.
        return metrics.boundingRect(QRect(0, 0, at, 100000), Qt::TextWordWrap, text).height();
    };
    const int full = height(width);
    if (full <= metrics.lineSpacing() + 1) return width;  // one line: nothing to balance
    // Binary search for the narrowest width that wraps to no more height than the full width does.
    // The lines then stay as many but even out instead of leaving a short last one.
    int low = 1, high = width;
    while (low < high) {
        const int middle = (low + high) / 2;
        // Relies on the height never shrinking as the width narrows. Example: two lines at 300 may
        // give a result near 180.
        if (height(middle) <= full)
            high = middle;
        else
            low = middle + 1;
    }
    return high;
}

void StyledLabel::setBalancedLines(bool balanced) {
    balancedLines_ = balanced;
    update();
}

void StyledLabel::paintEvent(QPaintEvent* event) {
    // Balancing applies only to wrapped text without a cap. The area keeps its left edge and only
    // narrows.
    if (balancedLines_ && wordWrap() && maximumLines_ == 0) {
        QRect area = contentsRect();
        area.setWidth(balancedLineWidth(text(), font(), area.width()));
        QPainter painter(this);
        painter.setOpacity(enabledOpacity(*this));
        QPalette palette = this->palette();
        palette.setColor(QPalette::WindowText, style_.resolve(this->palette()));
        style()->drawItemText(&painter, area, static_cast<int>(alignment()) | Qt::TextWordWrap, palette, true, text(),
                              QPalette::WindowText);
        return;
    }
    if (maximumLines_ > 0 && wordWrap()) {
        const QString shown = textWithinLines(text(), font(), contentsRect().width(), maximumLines_);
        // Draws by hand only when the cap cut something; otherwise the stock label painting runs.
        if (shown != text()) {
            QPainter painter(this);
            painter.setOpacity(enabledOpacity(*this));
            QPalette palette = this->palette();
            palette.setColor(QPalette::WindowText, style_.resolve(this->palette()));
            style()->drawItemText(&painter, contentsRect(), static_cast<int>(alignment()) | Qt::TextWordWrap, palette,
                                  true, shown, QPalette::WindowText);
            return;
        }
    }
    paintLabel(event);
}

void StyledLabel::paintLabel(QPaintEvent*) {
    // QLabel measures plain text with the same flags, so what is laid out is what is drawn.
    QPainter painter(this);
    painter.setOpacity(enabledOpacity(*this));
    QPalette palette = this->palette();
    // A copy of the palette with WindowText replaced, so drawItemText uses the style's colour
    // while the widget's own palette stays unchanged.
    palette.setColor(QPalette::WindowText, style_.resolve(this->palette()));
    int flags = static_cast<int>(alignment());
    if (wordWrap()) flags |= Qt::TextWordWrap;
    style()->drawItemText(&painter, contentsRect(), flags, palette, true, text(), QPalette::WindowText);
}

}  // namespace velunor
