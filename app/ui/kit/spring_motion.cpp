/*
 * Evaluates the spring and divides by its value at the settle time, so easing ends exactly at 1.
 */
#include "app/ui/kit/spring_motion.h"

#include <QtMath>
#include <algorithm>
#include <cmath>

namespace velunor {

qreal criticallyDampedSpring(qreal seconds, qreal response) {
    if (seconds <= 0) return 0;
    const qreal wt = 2 * M_PI / response * seconds;
    return 1 - (1 + wt) * std::exp(-wt);
}

qreal springEasing(qreal progress) {
    const qreal settle = springSettleMilliseconds / 1000.0;
    const qreal end = criticallyDampedSpring(settle, springResponseSeconds);
    // Example: progress 0.5 gives the spring at 0.3 s over its value at 0.6 s.
    return criticallyDampedSpring(std::clamp<qreal>(progress, 0, 1) * settle, springResponseSeconds) / end;
}

}  // namespace velunor
