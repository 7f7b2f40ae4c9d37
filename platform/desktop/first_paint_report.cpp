#include "platform/desktop/first_paint_report.h"

#include <QEvent>
#include <QFile>
#include <QTimer>
#include <chrono>

namespace velunor::desktop {

FirstPaintReport::FirstPaintReport(QObject* window, QString path)
    : QObject(window), window_(window), path_(std::move(path)) {
    window->installEventFilter(this);
}

bool FirstPaintReport::eventFilter(QObject* watched, QEvent* event) {
    if (watched != window_) return false;
    if (event->type() == QEvent::Show) {
        awaitingPaint_ = true;
    } else if (event->type() == QEvent::Paint && awaitingPaint_) {
        awaitingPaint_ = false;
        // The window is painted first and its children after it, and the frame goes to the display
        // server once they all are; the next turn of the loop comes after that.
        QTimer::singleShot(0, this, &FirstPaintReport::append);
    }
    return false;
}

void FirstPaintReport::append() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    QFile file(path_);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return;
    file.write(QByteArray::number(static_cast<qlonglong>(nanoseconds)) + '\n');
}

}  // namespace velunor::desktop
