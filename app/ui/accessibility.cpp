#include "app/ui/accessibility.h"

#include <QAbstractButton>
#include <QAccessibleApplication>
#include <QAccessibleWidget>
#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <optional>
#include <vector>

#include "app/ui/menu_bar_extra.h"

namespace velunor {

namespace {

struct TrayIconAction {
    std::function<void()> press;
    QString name;
};

TrayIconAction& trayIconAction() {
    static TrayIconAction action;
    return action;
}

bool actionOn(const QObject& object) {
    const QVariant enabled = object.property("actionEnabled");
    return !enabled.isValid() || enabled.toBool();
}

std::optional<QAccessible::Role> chosenRole(const QObject& object) {
    const QVariant role = object.property("accessibleRole");
    if (!role.isValid()) return std::nullopt;
    return static_cast<QAccessible::Role>(role.toInt());
}

// A widget that is shown, or would be when its window is: explicitly hidden parts are left out.
bool inTree(const QWidget& widget) { return !widget.isHidden(); }

// The accessible children of an object that lists its own: by place in the list, and the reverse.
QAccessibleInterface* listedChild(const std::vector<QObject*>& shown, int index) {
    if (index < 0 || index >= static_cast<int>(shown.size())) return nullptr;
    return QAccessible::queryAccessibleInterface(shown[static_cast<std::size_t>(index)]);
}

int listedIndex(const std::vector<QObject*>& shown, const QAccessibleInterface* child) {
    if (!child || !child->object()) return -1;
    const auto found = std::find(shown.begin(), shown.end(), child->object());
    return found == shown.end() ? -1 : static_cast<int>(found - shown.begin());
}

// Sorts sibling widgets into the order they are read in, the order they are seen: line by line from
// the top, and along each line from the leading edge, whatever order they were made in. Widgets whose
// heights overlap share a line, so a message beside a button, or a title and its subtitle beside a
// row's switch and field, are read left to right.
void readingOrder(std::vector<QObject*>& widgets) {
    auto box = [](QObject* object) { return static_cast<QWidget*>(object)->geometry(); };
    std::stable_sort(widgets.begin(), widgets.end(), [&](QObject* a, QObject* b) {
        return std::pair(box(a).top(), box(a).left()) < std::pair(box(b).top(), box(b).left());
    });
    auto lineStart = widgets.begin();
    int lineBottom = 0;
    for (auto at = widgets.begin(); at != widgets.end(); ++at) {
        const QRect geometry = box(*at);
        if (at == lineStart || geometry.top() <= lineBottom) {
            lineBottom = std::max(lineBottom, geometry.bottom());
            continue;
        }
        std::stable_sort(lineStart, at, [&](QObject* a, QObject* b) { return box(a).left() < box(b).left(); });
        lineStart = at;
        lineBottom = geometry.bottom();
    }
    std::stable_sort(lineStart, widgets.end(), [&](QObject* a, QObject* b) { return box(a).left() < box(b).left(); });
}

// What a description adds to the name it is read after: nothing when it only repeats it, the rest
// when it opens with it.
QString addedToName(const QString& name, const QString& description) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty() || !description.startsWith(trimmed)) return description;
    const QString rest = description.mid(trimmed.size());
    return rest.isEmpty() || rest.front().isSpace() ? rest.trimmed() : description;
}

// A container, window or label of our own: its hidden children are not in the tree.
class FilteredWidget : public QAccessibleWidget {
public:
    using QAccessibleWidget::QAccessibleWidget;

    int childCount() const override { return static_cast<int>(children().size()); }
    QAccessibleInterface* child(int index) const override { return listedChild(children(), index); }
    int indexOfChild(const QAccessibleInterface* child) const override { return listedIndex(children(), child); }
    QAccessible::Role role() const override {
        if (const auto role = chosenRole(*widget())) return *role;
        return QAccessibleWidget::role();
    }
    // A description is read after the name: only what it adds to the name (an icon button's tooltip
    // is its name again, and a card's detail may open with its title).
    QString text(QAccessible::Text t) const override {
        const QString text = QAccessibleWidget::text(t);
        return t == QAccessible::Description ? addedToName(this->text(QAccessible::Name), text) : text;
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        const QVariant selected = widget()->property("accessibleSelected");
        if (selected.isValid()) {
            state.selectable = true;
            state.selected = selected.toBool();
        }
        return state;
    }

private:
    std::vector<QObject*> children() const {
        std::vector<QObject*> shown;
        for (QObject* object : widget()->children()) {
            auto* child = qobject_cast<QWidget*>(object);
            if (child && !child->isWindow() && inTree(*child)) shown.push_back(child);
        }
        readingOrder(shown);
        return shown;
    }
};

// A plain widget: a window while it is one, a card named by its title (the hero, a notice, a settings
// row) a panel of its parts, other containers fillers. Decided when asked, not when the interface is
// made: a card made without a parent is a window for that moment, and would be read as one (a frame)
// for the rest of its life.
class ContainerAccessible final : public FilteredWidget {
public:
    explicit ContainerAccessible(QWidget* widget) : FilteredWidget(widget, QAccessible::Client) {}
    QAccessible::Role role() const override {
        if (const auto role = chosenRole(*widget())) return *role;
        if (widget()->isWindow()) return QAccessible::Window;
        return widget()->accessibleName().isEmpty() ? QAccessible::Client : QAccessible::Pane;
    }
};

// Text of our own (a styled label): static text, or a heading.
class LabelAccessible final : public FilteredWidget {
public:
    explicit LabelAccessible(QWidget* label) : FilteredWidget(label, QAccessible::StaticText) {}
    QAccessible::Role role() const override {
        if (const auto role = chosenRole(*widget())) return *role;
        return widget()->property("accessibleHeading").toBool() ? QAccessible::Heading : QAccessible::StaticText;
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) {
            const QString name = widget()->accessibleName();
            return name.isEmpty() ? static_cast<QLabel*>(widget())->text() : name;
        }
        return FilteredWidget::text(t);
    }
};

// A button the kit draws itself.
class KitButtonAccessible final : public FilteredWidget {
public:
    explicit KitButtonAccessible(QAbstractButton* button) : FilteredWidget(button, QAccessible::Button) {}

    QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }

    QAccessible::Role role() const override {
        if (const auto role = chosenRole(*button())) return *role;
        return button()->isCheckable() ? QAccessible::CheckBox : QAccessible::Button;
    }
    QAccessible::State state() const override {
        QAccessible::State state = FilteredWidget::state();
        if (!actionOn(*button())) state.disabled = true;
        if (button()->isCheckable()) {
            state.checkable = true;
            state.checked = button()->isChecked();
        }
        if (button()->isDown()) state.pressed = true;
        return state;
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) {
            const QString name = button()->accessibleName();
            return name.isEmpty() ? button()->text() : name;
        }
        return FilteredWidget::text(t);
    }
    // The parts of a card button (its icon, title and detail) are read as the button's name and
    // description, not as children of their own.
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

    QStringList actionNames() const override {
        QStringList names;
        if (button()->isEnabled()) names << (button()->isCheckable() ? toggleAction() : pressAction());
        return names + FilteredWidget::actionNames();
    }
    void doAction(const QString& action) override {
        if (action == pressAction() || action == toggleAction()) {
            // Later, as Qt's own buttons do: a press that opens a modal dialog must not hold up the
            // assistive client's call.
            if (button()->isEnabled() && actionOn(*button())) button()->animateClick();
            return;
        }
        FilteredWidget::doAction(action);
    }
    QStringList keyBindingsForAction(const QString& action) const override {
        if (action == pressAction() || action == toggleAction())
            return {QStringLiteral("Return"), QStringLiteral("Space")};
        return FilteredWidget::keyBindingsForAction(action);
    }
};

// The tray icon: a push button named after the application whose press opens the panel.
class TrayIconAccessible final : public QAccessibleWidget {
public:
    explicit TrayIconAccessible(QWidget* window) : QAccessibleWidget(window, QAccessible::Button) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) {
            const QString& name = trayIconAction().name;
            return name.isEmpty() ? QGuiApplication::applicationDisplayName() : name;
        }
        // The tooltip, which Qt reads as the description, is the name again.
        const QString text = QAccessibleWidget::text(t);
        return t == QAccessible::Description ? addedToName(this->text(QAccessible::Name), text) : text;
    }
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    QStringList actionNames() const override {
        return trayIconAction().press ? QStringList{pressAction()} : QStringList{};
    }
    void doAction(const QString& action) override {
        if (action != pressAction() || !trayIconAction().press) return;
        // After the call returns, as a click would come.
        QMetaObject::invokeMethod(
            qApp,
            [] {
                if (trayIconAction().press) trayIconAction().press();
            },
            Qt::QueuedConnection);
    }
};

// The application: every window it shows, the panel popup and the tray icon among them.
class ApplicationAccessible final : public QAccessibleApplication {
public:
    int childCount() const override { return static_cast<int>(windows().size()); }
    QAccessibleInterface* child(int index) const override { return listedChild(windows(), index); }
    int indexOfChild(const QAccessibleInterface* child) const override { return listedIndex(windows(), child); }

private:
    // Qt's own list (every top-level window but popups), then the popups that are open.
    static std::vector<QObject*> windows() {
        std::vector<QObject*> list;
        for (QWindow* window : QGuiApplication::topLevelWindows()) {
            if (window->type() == Qt::Desktop) continue;
            if (window->type() == Qt::Popup && !window->isVisible()) continue;
            QAccessibleInterface* root = window->accessibleRoot();
            if (root && root->object()) list.push_back(root->object());
        }
        // The tray icon's window, which the tray host embedded: no longer a top-level window to Qt.
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (isTrayIconWindow(*widget) && widget->isVisible() &&
                std::find(list.begin(), list.end(), widget) == list.end())
                list.push_back(widget);
        return list;
    }
};

QAccessibleInterface* factory(const QString& className, QObject* object) {
    if (object == qApp && (className == QLatin1String("QApplication") || className == QLatin1String("QGuiApplication")))
        return new ApplicationAccessible;
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget) return nullptr;
    // Reached only for classes no earlier factory claimed: Qt's own widgets keep Qt's interfaces.
    if (className == QLatin1String("QAbstractButton"))
        return new KitButtonAccessible(static_cast<QAbstractButton*>(widget));
    if (className == QLatin1String("QLabel") && QByteArray(widget->metaObject()->className()) != "QLabel")
        return new LabelAccessible(widget);
    if (className == QLatin1String("QWidget")) {
        if (isTrayIconWindow(*widget)) return new TrayIconAccessible(widget);
        return new ContainerAccessible(widget);
    }
    if (className == QLatin1String("QDialog") && QByteArray(widget->metaObject()->className()) != "QDialog")
        return new FilteredWidget(widget, QAccessible::Dialog);
    return nullptr;
}

// Changes of what assistive technology does not show: a hidden part (a notice that does not apply), or
// the parts of a button, which is read by its own name. A screen reader would speak them.
bool unheard(QAccessibleEvent* event) {
    switch (event->type()) {
        case QAccessible::NameChanged:
        case QAccessible::DescriptionChanged:
        case QAccessible::StateChanged:
        case QAccessible::ValueChanged: break;
        default: return false;
    }
    auto* widget = qobject_cast<QWidget*>(event->object());
    if (!widget) return false;
    if (!widget->isVisible()) return true;
    for (QWidget* above = widget->isWindow() ? nullptr : widget->parentWidget(); above;
         above = above->isWindow() ? nullptr : above->parentWidget())
        if (qobject_cast<QAbstractButton*>(above)) return true;
    return false;
}

void filterUpdates(QAccessibleEvent* event) {
    if (unheard(event)) return;
    // On to the platform's bridge, which is where an event goes when no handler is installed.
    QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(filterUpdates);
}

// Tells assistive technology that a window joined or left the application's children as it is shown
// or hidden: a client that keeps the tree would not see a popup or the tray icon appear otherwise.
class WindowAnnouncer final : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show && event->type() != QEvent::Hide) return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget || !widget->isWindow() || !QAccessible::isActive()) return false;
        QAccessibleEvent announced(
            widget, event->type() == QEvent::Show ? QAccessible::ObjectCreated : QAccessible::ObjectDestroyed);
        QAccessible::updateAccessibility(&announced);
        return false;
    }
};

}  // namespace

void installAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        if (qApp) {
            // The application's own interface may already be made (a bridge that started with the
            // application): made again, it is ours.
            if (const QAccessible::Id id = QAccessible::uniqueId(QAccessible::queryAccessibleInterface(qApp));
                id && !dynamic_cast<ApplicationAccessible*>(QAccessible::accessibleInterface(id)))
                QAccessible::deleteAccessibleInterface(id);
            qApp->installEventFilter(new WindowAnnouncer(qApp));
        }
        // Someone else's handler (a test's) stays.
        if (const auto previous = QAccessible::installUpdateHandler(filterUpdates))
            QAccessible::installUpdateHandler(previous);
        return true;
    }();
    (void)installed;
}

void setTrayIconAccessibleAction(std::function<void()> press, QString name) {
    trayIconAction() = {std::move(press), std::move(name)};
}

QString spokenShortcut(const QString& shortcut) {
    static const std::pair<QChar, const char*> glyphs[] = {
        {QChar(u'^'), "Control"}, {QChar(0x2303), "Control"}, {QChar(0x2325), "Option"},
        {QChar(0x21E7), "Shift"}, {QChar(0x2318), "Command"},
    };
    QStringList words;
    int at = 0;
    for (; at < shortcut.size(); ++at) {
        const auto found = std::find_if(std::begin(glyphs), std::end(glyphs),
                                        [&](const auto& glyph) { return glyph.first == shortcut[at]; });
        if (found == std::end(glyphs)) break;
        words << QString::fromLatin1(found->second);
    }
    if (words.isEmpty()) return shortcut;
    const QString key = shortcut.mid(at);
    if (!key.isEmpty()) words << key;
    return words.join(QLatin1Char(' '));
}

}  // namespace velunor
