// The paint report a benchmark times the panel by: one line per show, written once the window has
// been painted, on the clock another process reads.
#include "platform/desktop/first_paint_report.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <chrono>

namespace velunor::desktop {
namespace {

qint64 monotonicNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QList<qint64> reportedTimes(const QString& path) {
    QFile file(path);
    QList<qint64> times;
    if (!file.open(QIODevice::ReadOnly)) return times;
    for (const auto& line : file.readAll().split('\n'))
        if (!line.isEmpty()) times.append(line.toLongLong());
    return times;
}

TEST(FirstPaintReport, OneLinePerShowAfterItsFirstPaint) {
    QTemporaryDir directory;
    const QString path = directory.filePath("paints");
    QWidget window;
    window.resize(200, 100);
    new FirstPaintReport(&window, path);

    const qint64 before = monotonicNow();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTRY_COMPARE(reportedTimes(path).size(), 1);
    const qint64 first = reportedTimes(path).front();
    EXPECT_GE(first, before);
    EXPECT_LE(first, monotonicNow());

    // Painting again while shown is not a new appearance.
    window.repaint();
    window.update();
    QApplication::processEvents();
    EXPECT_EQ(reportedTimes(path).size(), 1);

    window.hide();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTRY_COMPARE(reportedTimes(path).size(), 2);
    EXPECT_GE(reportedTimes(path)[1], first);
}

}  // namespace
}  // namespace velunor::desktop
