// The report end-to-end tests read the windows from: which windows and controls it lists and under
// what keys, what a control shows, the facts added to it, and that a window appearing brings a write.
#include "app/ui/kit/geometry_report.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "tests/support/widget_harness.h"

namespace velunor::testing {
namespace {

QWidget* named(QWidget* widget, const char* name) {
    widget->setObjectName(QLatin1String(name));
    return widget;
}

// A window with two rows of the same shape, an unnamed box between a row and its parts, one of Qt's
// own helpers and a dialog of its own.
struct Window {
    QWidget window;
    QDialog* dialog;

    Window() {
        window.setObjectName("settingsLike");
        auto* column = new QVBoxLayout(&window);
        for (const char* row : {"first", "second"}) {
            auto* rowWidget = named(new QWidget, row);
            auto* unnamed = new QWidget(rowWidget);
            auto* inner = new QVBoxLayout(unnamed);
            inner->addWidget(named(new QLabel("Registered."), "status"));
            auto* toggle = new QCheckBox("On");
            toggle->setChecked(row == std::string("first"));
            inner->addWidget(named(toggle, "enableSwitch"));
            auto* rowLayout = new QVBoxLayout(rowWidget);
            rowLayout->addWidget(unnamed);
            column->addWidget(rowWidget);
        }
        column->addWidget(named(new QPushButton("Export"), "exportButton"));
        column->addWidget(named(new QLineEdit("/tmp/x.zip"), "fileNameEdit"));
        column->addWidget(named(new QLabel("twin"), "twin"));
        column->addWidget(named(new QLabel("twin again"), "twin"));
        column->addWidget(named(new QWidget, "qt_helper"));
        dialog = new QDialog(&window);
        dialog->setObjectName("chooser");
        new QLabel("in the dialog", named(new QWidget(dialog), "dialogPart"));
    }
};

TEST(GeometryReportTest, ListsEveryWindowWithItsNamedControlsByPath) {
    Window w;
    w.window.show();
    GeometryReport report(QString{});
    report.addFacts([] { return QJsonObject{{"symbol", "camera.fill"}}; });
    const QJsonObject built = report.build();

    EXPECT_EQ(built["symbol"].toString(), "camera.fill");
    const QJsonObject windows = built["windows"].toObject();
    const QJsonObject window = windows["settingsLike"].toObject();
    EXPECT_TRUE(window["visible"].toBool());
    const QJsonObject controls = window["controls"].toObject();
    // Named ancestors make the path; the unnamed box in between and Qt's helper do not show.
    EXPECT_EQ(controls["first/status"].toObject()["text"].toString(), "Registered.");
    EXPECT_TRUE(controls["first/enableSwitch"].toObject()["checked"].toBool());
    EXPECT_FALSE(controls["second/enableSwitch"].toObject()["checked"].toBool());
    EXPECT_EQ(controls["exportButton"].toObject()["text"].toString(), "Export");
    EXPECT_EQ(controls["fileNameEdit"].toObject()["text"].toString(), "/tmp/x.zip");
    EXPECT_EQ(controls["twin"].toObject()["text"].toString(), "twin");
    EXPECT_EQ(controls["twin#2"].toObject()["text"].toString(), "twin again");
    EXPECT_FALSE(controls.contains("qt_helper"));
    EXPECT_FALSE(controls.contains("dialogPart"));
    const QJsonArray rect = controls["exportButton"].toObject()["rect"].toArray();
    ASSERT_EQ(rect.size(), 4);
    const QPoint at = w.window.findChild<QWidget*>("exportButton")->mapToGlobal(QPoint(0, 0));
    EXPECT_EQ(QPoint(rect[0].toInt(), rect[1].toInt()), at);

    // The dialog is a window of its own, listed while hidden because it is named.
    const QJsonObject dialog = windows["chooser"].toObject();
    EXPECT_FALSE(dialog["visible"].toBool());
    EXPECT_TRUE(dialog["controls"].toObject().contains("dialogPart"));
}

TEST(GeometryReportTest, FollowsTheApplicationPalette) {
    const QPalette before = QApplication::palette();
    GeometryReport report(QString{});
    QApplication::setPalette(lightPalette());
    EXPECT_EQ(report.build()["appearance"].toString(), "light");
    QApplication::setPalette(darkPalette());
    EXPECT_EQ(report.build()["appearance"].toString(), "dark");
    QApplication::setPalette(before);
}

TEST(GeometryReportTest, AWindowAppearingIsWrittenToTheFile) {
    QTemporaryDir directory;
    const QString path = directory.filePath("report.json");
    GeometryReport report(path);
    QApplication::processEvents();
    report.flush();
    QFile::remove(path);
    EXPECT_FALSE(report.pending());

    Window w;
    w.dialog->show();
    QApplication::processEvents();
    EXPECT_TRUE(report.pending());
    report.flush();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject written = QJsonDocument::fromJson(file.readAll()).object();
    EXPECT_TRUE(written["windows"].toObject()["chooser"].toObject()["visible"].toBool());
}

}  // namespace
}  // namespace velunor::testing
