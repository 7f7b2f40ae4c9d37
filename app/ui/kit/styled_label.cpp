#include "app/ui/kit/styled_label.h"

#include <QPainter>
#include <QStyle>

namespace velunor {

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

void StyledLabel::setLabelText(const QString& text) {
    setText(text);
    setAccessibleName(text);
}

void StyledLabel::paintEvent(QPaintEvent*) {
    // QLabel measures plain text with the same flags, so what is laid out is what is drawn.
    QPainter painter(this);
    painter.setOpacity(enabledOpacity(*this));
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, style_.resolve(this->palette()));
    int flags = static_cast<int>(alignment());
    if (wordWrap()) flags |= Qt::TextWordWrap;
    style()->drawItemText(&painter, contentsRect(), flags, palette, true, text(), QPalette::WindowText);
}

}  // namespace velunor
