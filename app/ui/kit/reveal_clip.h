// A block that slides open and shut under the controls above it.
#pragma once

#include <QWidget>

namespace velunor {

// Shows the top share of its one child, which keeps its own height: a block that grows or shrinks
// is cut off at the bottom, never squeezed into overlapping controls.
class RevealClip final : public QWidget {
public:
    // Takes the content as its child.
    explicit RevealClip(QWidget* content);

    qreal shown() const { return shown_; }
    void setShown(qreal shown);
    // Every layout up to the window's, now: left to the loop, each would follow one turn after the
    // one inside it, and a frame painted in between shows the stack squeezed or stretched, or the
    // block cut off.
    void settleLayouts();

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int contentHeight(int width) const;
    void placeContent();

    QWidget* content_;
    qreal shown_ = 0;
};

}  // namespace velunor
