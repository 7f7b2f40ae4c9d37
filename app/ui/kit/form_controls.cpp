#include "app/ui/kit/form_controls.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QPainter>
#include <algorithm>
#include <functional>

namespace velunor {

namespace {

constexpr QSizeF trackSize(34, 20);
constexpr qreal knobInset = 2;
// Room around the track for the focus ring; a press lands on the track or just beside it.
constexpr int switchMargin = focusRingOutset;
constexpr qreal switchHitMargin = 2;

constexpr int segmentHeight = 24;
constexpr int segmentPadding = 12;
constexpr int trackInset = 2;
constexpr qreal trackRadius = 7;

// The picker's track.
QColor trackFill(bool dark) { return dark ? QColor(255, 255, 255, 22) : QColor(0, 0, 0, 14); }

// An unselected segment under the pointer or pressed.
QColor segmentStateFill(bool dark, bool down) {
    return dark ? QColor(255, 255, 255, down ? 30 : 16) : QColor(0, 0, 0, down ? 24 : 10);
}

// The selected segment's pill, and the focus ring on a segment's edge. The pill is the accent, as an on
// switch shows it, far enough from the track in lightness that the choice reads at 3:1 from the other
// segments (which show the track, lit under the pointer or pressed), and further still where no ring
// could otherwise stand out 3:1 from both the pill and the track: on a dark track the pill turns light
// and the ring lies between the two.
struct PillColours {
    QColor fill;
    QColor ring;
};
PillColours pillColours(const QPalette& palette, bool dark, const QColor& track) {
    const std::vector<QColor> others{track, composite(segmentStateFill(dark, false), track),
                                     composite(segmentStateFill(dark, true), track)};
    // The accent half sunk into the track, brought out just 3:1 from it: as close to the track as a
    // ring may be.
    QColor sunk = accentColor(palette);
    sunk.setAlphaF(0.5);
    const QColor nearTrack = standingOutFrom(composite(sunk, track), {track});
    PillColours colours;
    for (qreal ratio = 3.2; ratio < 21; ratio += 0.5) {
        colours.fill = standingOutFrom(accentColor(palette), others, ratio);
        for (const QColor& ring : {focusRingColorOn(palette, {track, colours.fill}), nearTrack}) {
            colours.ring = ring;
            if (std::min(contrastRatio(ring, track), contrastRatio(ring, colours.fill)) >= 3.1) return colours;
        }
    }
    return colours;
}

// The label on the pill: the palette's text for the accent where it reads at 4.5:1, else black or white.
QColor pillInk(const QPalette& palette, const QColor& pill) {
    const QColor highlighted = palette.color(QPalette::Active, QPalette::HighlightedText);
    if (contrastRatio(highlighted, pill) >= 4.5) return highlighted;
    return contrastRatio(Qt::white, pill) >= contrastRatio(Qt::black, pill) ? QColor(Qt::white) : QColor(Qt::black);
}

QRectF switchTrack(const QRect& bounds) {
    return QRectF(QRectF(bounds).center() - QPointF(trackSize.width() / 2, trackSize.height() / 2), trackSize);
}

// One segment: checked while it is the picker's current one. A click asks the picker for it.
class Segment final : public KeyboardFocusRing<QAbstractButton> {
public:
    Segment(const QString& label, std::function<void()> request, QWidget* parent)
        : KeyboardFocusRing(parent), request_(std::move(request)) {
        setObjectName(QStringLiteral("segment"));
        setText(label);
        setCheckable(true);
        // One of the picker's choices: read as a radio button, checked when it is the current one.
        setProperty("accessibleRole", static_cast<int>(QAccessible::RadioButton));
        setFont(detailFont());
        setFocusPolicy(Qt::TabFocus);
        setAttribute(Qt::WA_Hover, true);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }

    QSize sizeHint() const override {
        return {QFontMetrics(font()).horizontalAdvance(text()) + 2 * segmentPadding, segmentHeight - 2 * trackInset};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void nextCheckState() override { request_(); }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setOpacity(enabledOpacity(*this));
        const QPalette& palette = this->palette();
        const bool dark = appearanceOf(palette) == Appearance::dark;
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath pill;
        pill.addRoundedRect(box, trackRadius - trackInset, trackRadius - trackInset);
        const QColor track = composite(trackFill(dark), palette.color(QPalette::Active, QPalette::Window));
        const PillColours pillColour = pillColours(palette, dark, track);
        const QColor& fill = pillColour.fill;
        if (isChecked()) {
            // A pixel short of the neighbours, so that a neighbour's ring meets the track and not the
            // pill's blended edge.
            QPainterPath chip;
            chip.addRoundedRect(box.adjusted(1, 0, -1, 0), trackRadius - trackInset, trackRadius - trackInset);
            painter.fillPath(chip, fill);
        } else if (isDown() || (underMouse() && isEnabled())) {
            painter.fillPath(pill, segmentStateFill(dark, isDown()));
        }
        painter.setPen(isChecked() ? pillInk(palette, fill) : ForegroundStyle::primary().resolve(palette));
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignCenter, text());
        if (showsFocusRing()) {
            // On the segment's edge. A selected one's stands out from its pill and the track; another's
            // touches the track and, at the corners, the picker's edge (a selected neighbour's pill
            // stops a pixel short of it).
            paintFocusRing(painter, pill,
                           isChecked() ? pillColour.ring
                                       : focusRingColorOn(palette, {track, composite(separatorColor(palette), track)}));
        }
    }

private:
    std::function<void()> request_;
};

}  // namespace

// --- ToggleSwitch

ToggleSwitch::ToggleSwitch(QWidget* parent) : KeyboardFocusRing(parent) {
    setObjectName(QStringLiteral("toggleSwitch"));
    setCheckable(true);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ToggleSwitch::setOn(bool on) {
    if (on == isChecked()) return;
    const QSignalBlocker quiet(this);
    setChecked(on);
}

QSize ToggleSwitch::sizeHint() const {
    return {static_cast<int>(trackSize.width()) + 2 * switchMargin,
            static_cast<int>(trackSize.height()) + 2 * switchMargin};
}

void ToggleSwitch::nextCheckState() { emit switchRequested(!isChecked()); }

bool ToggleSwitch::hitButton(const QPoint& pos) const {
    return switchTrack(rect())
        .adjusted(-switchHitMargin, -switchHitMargin, switchHitMargin, switchHitMargin)
        .contains(QPointF(pos) + QPointF(0.5, 0.5));
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setOpacity(enabledOpacity(*this));
    const QPalette& palette = this->palette();
    const bool dark = appearanceOf(palette) == Appearance::dark;
    const bool on = isChecked();

    const QRectF track = switchTrack(rect());
    QPainterPath capsule;
    capsule.addRoundedRect(track, track.height() / 2, track.height() / 2);
    QColor fill = on ? accentColor(palette) : (dark ? QColor(255, 255, 255, 52) : QColor(0, 0, 0, 36));
    if (isDown()) fill = on ? fill.darker(112) : (dark ? QColor(255, 255, 255, 64) : QColor(0, 0, 0, 40));
    painter.fillPath(capsule, fill);
    // Off, the edge is what shows the switch: at least 3:1 against the page, light or dark.
    if (!on) strokeInside(painter, capsule, dark ? QColor(255, 255, 255, 110) : QColor(0, 0, 0, 125));

    const qreal diameter = track.height() - 2 * knobInset;
    const qreal x = on ? track.right() - knobInset - diameter : track.left() + knobInset;
    const QRectF knob(x, track.top() + knobInset, diameter, diameter);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, dark ? 60 : 36));
    painter.drawEllipse(knob.translated(0, 0.75));
    painter.setBrush(dark && !on ? QColor(0xd8, 0xd8, 0xdc) : QColor(Qt::white));
    painter.drawEllipse(knob);

    if (showsFocusRing()) paintFocusRingOutside(painter, track, track.height() / 2, palette);
}

// --- SegmentedPicker

SegmentedPicker::SegmentedPicker(const QStringList& labels, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("segmentedPicker"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(trackInset, trackInset, trackInset, trackInset);
    row->setSpacing(0);
    // Equal widths, like the platform's picker: the widest label decides.
    int width = 0;
    for (int index = 0; index < labels.size(); ++index) {
        auto* segment = new Segment(
            labels[index], [this, index] { emit segmentRequested(index); }, this);
        width = std::max(width, segment->sizeHint().width());
        segments_.push_back(segment);
        row->addWidget(segment);
    }
    for (auto* segment : segments_) segment->setFixedWidth(width);
}

void SegmentedPicker::setCurrentIndex(int index) {
    current_ = index;
    for (int i = 0; i < count(); ++i) segment(i)->setChecked(i == index);
}

void SegmentedPicker::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setOpacity(enabledOpacity(*this));
    const bool dark = appearanceOf(palette()) == Appearance::dark;
    QPainterPath track;
    track.addRoundedRect(QRectF(rect()), trackRadius, trackRadius);
    painter.fillPath(track, trackFill(dark));
    strokeInside(painter, track, separatorColor(palette()));
}

}  // namespace velunor
