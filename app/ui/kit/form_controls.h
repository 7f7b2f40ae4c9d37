// The platform's default switch and segmented picker, drawn for the kit. Both show what their owner
// says: a click (or Space) asks for another value through a signal and changes nothing by itself, so
// a change the owner refuses never leaves the control showing a value that was not stored.
#pragma once

#include <QAbstractButton>
#include <QStringList>
#include <QWidget>
#include <vector>

#include "app/ui/kit/glass_surfaces.h"
#include "app/ui/kit/keyboard_focus.h"

namespace velunor {

// "toggleSwitch": a capsule with a knob, accent-filled when on.
class ToggleSwitch : public KeyboardFocusRing<QAbstractButton> {
    Q_OBJECT
public:
    explicit ToggleSwitch(QWidget* parent = nullptr);

    bool isOn() const { return isChecked(); }
    // Shows a value without asking for anything.
    void setOn(bool on);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    // The user asks for on (true) or off.
    void switchRequested(bool on);

protected:
    void nextCheckState() override;
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
};

// "segmentedPicker": mutually exclusive segments in one rounded track; the segments are buttons
// named "segment" whose text is their label.
class SegmentedPicker : public QWidget {
    Q_OBJECT
public:
    explicit SegmentedPicker(const QStringList& labels, QWidget* parent = nullptr);

    int currentIndex() const { return current_; }
    // Shows a segment as selected without asking for anything; -1 selects none.
    void setCurrentIndex(int index);
    QAbstractButton* segment(int index) const { return segments_.at(static_cast<std::size_t>(index)); }
    int count() const { return static_cast<int>(segments_.size()); }

signals:
    // The user asks for the segment at index.
    void segmentRequested(int index);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<QAbstractButton*> segments_;
    int current_ = -1;
};

}  // namespace velunor
