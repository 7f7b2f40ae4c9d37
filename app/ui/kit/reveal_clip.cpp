#include "app/ui/kit/reveal_clip.h"

#include <QEvent>
#include <QLayout>

namespace velunor {

RevealClip::RevealClip(QWidget* content) : content_(content) {
    content_->setParent(this);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Its cards end at its edge with their corners (see revealedRect).
    setProperty("revealsContent", true);
}

void RevealClip::setShown(qreal shown) {
    shown_ = shown;
    updateGeometry();
    settleLayouts();
    // The cards' lower edge moved with the cut.
    content_->update();
}

void RevealClip::settleLayouts() {
    for (QWidget* widget = parentWidget(); widget; widget = widget->parentWidget())
        if (widget->layout()) widget->layout()->activate();
}

int RevealClip::heightForWidth(int width) const { return qRound(shown_ * contentHeight(width)); }

QSize RevealClip::sizeHint() const {
    const int width = content_->sizeHint().width();
    return {width, heightForWidth(width)};
}

bool RevealClip::event(QEvent* event) {
    // The content's size changed (a notice came or went, the evidence was rebuilt).
    if (event->type() == QEvent::LayoutRequest) {
        updateGeometry();
        placeContent();
        settleLayouts();
    }
    return QWidget::event(event);
}

void RevealClip::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeContent();
}

int RevealClip::contentHeight(int width) const {
    const int forWidth = content_->hasHeightForWidth() ? content_->heightForWidth(width) : -1;
    return forWidth >= 0 ? forWidth : content_->sizeHint().height();
}

void RevealClip::placeContent() { content_->setGeometry(0, 0, width(), contentHeight(width())); }

}  // namespace velunor
