/*
 * Writes a JSON snapshot of the application's top-level windows and their named controls to a
 * file, shortly after anything on screen changes. The application-wide event filter turns paints,
 * shows, moves, resizes, activation, focus and palette changes into schedule(), which starts a
 * single-shot timer only when none is running, so a burst of events yields one write. write()
 * builds the report (windows, each with its controls and focus, then any added facts) and saves it
 * through QSaveFile. An empty path turns all of this off: no filter is installed and nothing is
 * scheduled.
 */
#include "app/ui/kit/geometry_report.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QSaveFile>
#include <QWidget>
#include <map>

#include "app/ui/kit/glass_surfaces.h"
#include "app/ui/kit/keyboard_focus.h"

namespace velunor {

namespace {

// Often enough to follow an animation, seldom enough to stay cheap while one runs.
constexpr int writeDelayMilliseconds = 30;

// Qt's own helper widgets ("qt_scrollarea_viewport", ...) are nobody's controls.
bool reportedName(const QString& name) { return !name.isEmpty() && !name.startsWith(QLatin1String("qt_")); }

// The widget's own name, preceded by each named ancestor below its window; unnamed and "qt_"
// ancestors are skipped, so a toggle in a scroll area's viewport under "settings" reads
// "settings/toggle".
QString pathInWindow(const QWidget& widget) {
    QStringList names{widget.objectName()};
    for (const QWidget* above = widget.parentWidget(); above && !above->isWindow(); above = above->parentWidget())
        if (reportedName(above->objectName())) names.prepend(above->objectName());
    return names.join(QLatin1Char('/'));
}

// "name", then "name#2", "name#3", ... for the ones that come later.
QString uniqueKey(std::map<QString, int>& seen, const QString& key) {
    // Counts per key in the caller's map: two controls both at "a/b" become "a/b" and "a/b#2", in
    // the order they are met.
    const int count = ++seen[key];
    return count == 1 ? key : key + QLatin1Char('#') + QString::number(count);
}

QJsonObject describeControl(const QWidget& widget) {
    // The rect is in global screen coordinates, and a control reads enabled only when both the
    // widget and isActionEnabled agree.
    QJsonObject control{{"rect", reportedRect(QRect(widget.mapToGlobal(QPoint(0, 0)), widget.size()))},
                        {"visible", widget.isVisible()},
                        {"enabled", widget.isEnabled() && isActionEnabled(widget)}};
    // Only labels, buttons, line edits and combo boxes carry "text"; a checkable button also
    // reports "checked".
    if (const auto* label = qobject_cast<const QLabel*>(&widget)) {
        control.insert("text", label->text());
    } else if (const auto* button = qobject_cast<const QAbstractButton*>(&widget)) {
        control.insert("text", button->text());
        if (button->isCheckable()) control.insert("checked", button->isChecked());
    } else if (const auto* edit = qobject_cast<const QLineEdit*>(&widget)) {
        control.insert("text", edit->text());
    } else if (const auto* combo = qobject_cast<const QComboBox*>(&widget)) {
        control.insert("text", combo->currentText());
    }
    return control;
}

}  // namespace

// Always four numbers: x, y, width, height.
QJsonArray reportedRect(const QRect& rect) { return {rect.x(), rect.y(), rect.width(), rect.height()}; }

GeometryReport::GeometryReport(QString path, QObject* parent) : QObject(parent), path_(std::move(path)) {
    timer_.setSingleShot(true);
    timer_.setInterval(writeDelayMilliseconds);
    connect(&timer_, &QTimer::timeout, this, &GeometryReport::write);
    // The destructor removes the filter under the same condition, so the pair stays matched.
    if (!path_.isEmpty()) qApp->installEventFilter(this);
}

GeometryReport::~GeometryReport() {
    if (!path_.isEmpty()) qApp->removeEventFilter(this);
}

void GeometryReport::addFacts(std::function<QJsonObject()> facts) {
    facts_.push_back(std::move(facts));
    schedule();
}

void GeometryReport::schedule() {
    // A running timer is not restarted, so during an animation a write still comes at most 30 ms
    // after the first change instead of being put off by each new event.
    if (!path_.isEmpty() && !timer_.isActive()) timer_.start();
}

void GeometryReport::flush() {
    // Writes at once only when a write is pending; with none pending, nothing is written.
    if (!timer_.isActive()) return;
    timer_.stop();
    write();
}

bool GeometryReport::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        // Whatever changes on the screen is painted: a paint, a move or a window coming and going
        // is when the report may be out of date.
        case QEvent::Paint:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::WindowActivate:
        case QEvent::WindowDeactivate:
        case QEvent::FocusIn:
        case QEvent::ApplicationPaletteChange:
            // Events of objects that are not widgets never schedule a write.
            if (watched->isWidgetType()) schedule();
            break;
        default: break;
    }
    // The filter only watches: every event still reaches its target.
    return QObject::eventFilter(watched, event);
}

QJsonObject GeometryReport::describeWindow(const QWidget& window) {
    QJsonObject controls;
    std::map<QString, int> seen;
    // findChildren also returns widgets inside child windows, hence the check on each one's own
    // window.
    for (const QWidget* widget : window.findChildren<QWidget*>()) {
        // Dialogs and menus parented to the window are windows of their own.
        if (widget->window() != &window || !reportedName(widget->objectName())) continue;
        controls.insert(uniqueKey(seen, pathInWindow(*widget)), describeControl(*widget));
    }
    // The focus is null in the report unless the focused widget belongs to this window.
    const QWidget* focus = QApplication::focusWidget();
    return {{"visible", window.isVisible()},
            {"active", window.isActiveWindow()},
            {"title", window.windowTitle()},
            {"rect", reportedRect(window.frameGeometry())},
            {"focus", focus && focus->window() == &window ? QJsonValue(pathInWindow(*focus)) : QJsonValue()},
            {"controls", controls}};
}

QJsonObject GeometryReport::build() const {
    QJsonObject windows;
    std::map<QString, int> seen;
    for (const QWidget* window : QApplication::topLevelWidgets()) {
        // Hidden helpers of Qt's own stay out; a named window is there also while hidden.
        if (!window->isVisible() && window->objectName().isEmpty()) continue;
        // An unnamed visible window is keyed by its class name, so two of them become "Class" and
        // "Class#2".
        const QString name = window->objectName().isEmpty() ? QString::fromLatin1(window->metaObject()->className())
                                                            : window->objectName();
        windows.insert(uniqueKey(seen, name), describeWindow(*window));
    }
    QJsonObject report{{"appearance", appearanceOf(QGuiApplication::palette()) == Appearance::dark ? "dark" : "light"},
                       {"windows", windows}};
    // Facts are asked for on each build, in the order added; a key they share with the report, or
    // with an earlier fact, takes the later value.
    for (const auto& facts : facts_) {
        const QJsonObject added = facts();
        for (auto fact = added.begin(); fact != added.end(); ++fact) report.insert(fact.key(), fact.value());
    }
    return report;
}

void GeometryReport::write() const {
    QSaveFile file(path_);
    // If the file cannot be opened nothing is written, and the next change schedules another try.
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write(QJsonDocument(build()).toJson(QJsonDocument::Indented));
    file.commit();
}

}  // namespace velunor
