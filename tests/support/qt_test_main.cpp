// GoogleTest inside a QApplication on the offscreen platform, with a fixed style, font and palette so
// that renders do not depend on the desktop the tests run under. The platform is the test's choice,
// set here; the application never reads it. Helpers for widget tests: widget_harness.h.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFont>
#include <QLocale>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>

int main(int argc, char** argv) {
    // Qt's fallback runtime directory is one fixed path per user; each run keeps its own instead.
    QTemporaryDir runtime;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && runtime.isValid())
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QPA_PLATFORMTHEME", "");
    qputenv("QT_SCALE_FACTOR", "1");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication::setDesktopSettingsAware(false);
    QLocale::setDefault(QLocale::c());
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setPalette(QApplication::style()->standardPalette());
    QFont font("DejaVu Sans");
    font.setPixelSize(13);
    QApplication::setFont(font);
    return RUN_ALL_TESTS();
}
