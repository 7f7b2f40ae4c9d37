// Where the application's windows and their named controls are on the screen, written as JSON to a
// file whenever something may have moved or changed: end-to-end tests find what to click, and read
// what a control shows, there. Nothing is written unless a file is given.
//
// The report:
//   {"appearance": "light" | "dark",                the application palette's
//    "windows": {KEY: {"visible", "active", "title", "rect": [x, y, w, h], "focus": PATH or null,
//                      "controls": {PATH: {"rect", "visible", "enabled", "text"?, "checked"?}}}},
//    ...facts added by the application's parts (the menu-bar extra adds its icon and message)}
// A window's KEY is its object name, else its class name; a control's PATH joins the object names of
// its named ancestors inside the window and its own with "/" (unnamed widgets are left out of the
// path). A second window or control with the same key gets "#2", and so on.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <vector>

class QRect;
class QWidget;

namespace velunor {

// A rectangle as the report writes it: [x, y, width, height].
QJsonArray reportedRect(const QRect& rect);

class GeometryReport final : public QObject {
    Q_OBJECT
public:
    // Watches every widget of the application from now on.
    explicit GeometryReport(QString path, QObject* parent = nullptr);
    ~GeometryReport() override;

    // Facts merged into the report's top level each time it is written.
    void addFacts(std::function<QJsonObject()> facts);
    // Writes soon, once for any number of calls in a short while.
    void schedule();
    bool pending() const { return timer_.isActive(); }
    // Writes now what is pending.
    void flush();
    // The report as it would be written now.
    QJsonObject build() const;

    // One window and its controls, as the report holds it.
    static QJsonObject describeWindow(const QWidget& window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void write() const;

    QString path_;
    std::vector<std::function<QJsonObject()>> facts_;
    QTimer timer_;
};

}  // namespace velunor
