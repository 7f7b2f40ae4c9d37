// The time a window was first painted after each time it was shown, appended to a file as
// nanoseconds of the system's monotonic clock (CLOCK_MONOTONIC, std::chrono::steady_clock), one
// line each. Another process on the same machine reads the same clock, so a benchmark can time its
// click to the painted window.
#pragma once

#include <QObject>
#include <QString>

namespace velunor::desktop {

class FirstPaintReport final : public QObject {
public:
    // Watches window, a top-level widget (its show and paint events), and lives as long as it.
    FirstPaintReport(QObject* window, QString path);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void append();

    QObject* window_;
    QString path_;
    bool awaitingPaint_ = false;
};

}  // namespace velunor::desktop
