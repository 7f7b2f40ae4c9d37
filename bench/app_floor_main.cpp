// The floor of the application benchmarks: the least a Qt Widgets program does to put an icon in
// the tray and open a popup of the panel's size from it. It reads the same environment variable as
// the application for the time of the popup's first paint.
#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include "platform/desktop/first_paint_report.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Qt::black);
        painter.drawEllipse(QRectF(3, 3, 16, 16));
    }
    QSystemTrayIcon tray{QIcon(pixmap)};

    QWidget popup(nullptr, Qt::Popup | Qt::FramelessWindowHint);
    popup.setFixedSize(380, 360);  // about the panel's size, so both hand over as many pixels
    auto* layout = new QVBoxLayout(&popup);
    layout->addWidget(new QLabel(QStringLiteral("Floor")));
    if (qEnvironmentVariableIsSet("VELUNOR_PANEL_PAINT_FILE"))
        new velunor::desktop::FirstPaintReport(&popup, qEnvironmentVariable("VELUNOR_PANEL_PAINT_FILE"));

    QObject::connect(&tray, &QSystemTrayIcon::activated, [&](QSystemTrayIcon::ActivationReason reason) {
        if (reason != QSystemTrayIcon::Trigger) return;
        if (popup.isVisible()) {
            popup.hide();
            return;
        }
        popup.move(tray.geometry().bottomLeft() + QPoint(0, 4));
        popup.show();
    });
    tray.show();
    return QApplication::exec();
}
