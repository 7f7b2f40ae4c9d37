// Spring motion for the panels' transitions: a critically damped spring released from rest, played
// as an easing curve over a fixed duration.
#pragma once

#include <QtGlobal>

namespace velunor {

// How far a critically damped spring of the given response (its period, in seconds) has travelled
// from 0 towards 1 after the given time: 1 - (1 + w t) e^(-w t) with w = 2 pi / response. Never
// overshoots; 0 before the start.
qreal criticallyDampedSpring(qreal seconds, qreal response);

// The spring of response 0.35 s as an easing curve (QEasingCurve::setCustomType) over
// springSettleMilliseconds: progress 0 to 1 of that duration, scaled so it ends exactly at 1.
inline constexpr qreal springResponseSeconds = 0.35;
// Past this the spring is within 0.03 % of its end: less than a tenth of a pixel on the panel.
inline constexpr int springSettleMilliseconds = 600;
qreal springEasing(qreal progress);

}  // namespace velunor
