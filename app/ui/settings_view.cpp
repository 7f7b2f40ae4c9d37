#include "app/ui/settings_view.h"

#include <QAccessible>
#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/ui/kit/glass_components.h"
#include "app/ui/kit/glass_window_configurator.h"
#include "app/ui/settings_sections.h"

namespace velunor {

namespace {

QString sectionObjectName(const char* prefix, SettingsSectionID section) {
    return QLatin1String(prefix) + QString::fromUtf8(rawValue(section).data(), rawValue(section).size());
}

// Sidebar and page geometry.
constexpr int sidebarWidth = 190;
constexpr int topPadding = 48;  // room for the window's title bar area
// Under the window manager's own title bar (no platform glass hides it) no such room is needed.
constexpr int titledTopPadding = 20;
int pageTopPadding() { return platformGlassAvailable() ? topPadding : titledTopPadding; }
constexpr qreal panelCornerRadius = 22;

}  // namespace

// --- SettingsSidebarRow

SettingsSidebarRow::SettingsSidebarRow(SettingsSectionID section, QWidget* parent)
    : KeyboardFocusRing(parent),
      section_(section),
      icon_(new SymbolImage(symbolName(section), 12, ForegroundStyle::secondary(), this)),
      title_(new StyledLabel(title(section), bodyFont(), ForegroundStyle::secondary(), StyledLabel::Wrap::none, this)) {
    setObjectName(sectionObjectName("sidebarRow.", section));
    setText(title(section));
    setAccessibleName(title(section));
    // Read as a tab of the sidebar's tab list, selected while its page is shown.
    setProperty("accessibleRole", static_cast<int>(QAccessible::PageTab));
    setProperty("accessibleSelected", false);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    icon_->setObjectName(QStringLiteral("icon"));
    icon_->setFrame({18, static_cast<int>(std::ceil(SymbolImage::glyphSize(12)))});
    title_->setObjectName(QStringLiteral("title"));
    // The parts let clicks through, so the row takes them wherever they land.
    icon_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    title_->setAttribute(Qt::WA_TransparentForMouseEvents, true);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 7, 10, 7);
    row->setSpacing(9);
    row->addWidget(icon_, 0, Qt::AlignVCenter);
    row->addWidget(title_, 0, Qt::AlignVCenter);
    row->addStretch(1);
}

void SettingsSidebarRow::setSelectedRow(bool selected) {
    if (property("accessibleSelected").toBool() != selected) {
        setProperty("accessibleSelected", selected);
        QAccessible::State changed;
        changed.selected = true;
        QAccessibleStateChangeEvent event(this, changed);
        QAccessible::updateAccessibility(&event);
    }
    selected_ = selected;
    const ForegroundStyle style = selected ? ForegroundStyle::primary() : ForegroundStyle::secondary();
    icon_->setForeground(style);
    title_->setForeground(style);
    update();
}

void SettingsSidebarRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    if (selected_) {
        QColor fill = ForegroundStyle::primary().resolve(palette());
        fill.setAlphaF(0.08f);
        painter.fillPath(continuousRoundedRect(rect(), cornerRadius), fill);
    }
    if (showsFocusRing())
        paintFocusRing(painter, continuousRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), cornerRadius - 1),
                       palette());
}

// --- SettingsView

SettingsView::SettingsView(const SettingsEnvironment& environment, QWidget* parent)
    : QWidget(parent), environment_(environment.completed()) {
    setObjectName(QStringLiteral("settingsView"));
    setFixedSize(windowSize);
    // One export controller for the window: the General page is made afresh on each visit, and an
    // export's progress and result outlive it, as does the refusal of a second export beside it.
    environment_.makeDiagnosticsController = [this, make = environment_.makeDiagnosticsController](QObject*) {
        if (!diagnosticsController_) diagnosticsController_ = make(this);
        return diagnosticsController_.data();
    };

    detail_ = new QScrollArea(this);
    detail_->setObjectName(QStringLiteral("settingsDetail"));
    detail_->setFrameShape(QFrame::NoFrame);
    detail_->setWidgetResizable(true);
    detail_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    detail_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Not a Tab stop of its own: the page's controls are, and the wheel or scroll bar scrolls it.
    detail_->setFocusPolicy(Qt::NoFocus);
    // The panel shows through the pane; only the page's own content is drawn on it.
    detail_->setAutoFillBackground(false);
    detail_->viewport()->setAutoFillBackground(false);

    auto* columns = new QHBoxLayout(this);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);
    columns->addWidget(buildSidebar());
    columns->addWidget(detail_, 1);
    showSection();

    // The desktop's close shortcut (Ctrl+W), as in any settings window.
    auto* closeShortcut = new QShortcut(QKeySequence::Close, this);
    connect(closeShortcut, &QShortcut::activated, this, [this] { window()->close(); });
}

std::vector<SettingsSectionID> SettingsView::visibleSections() const {
    std::vector<SettingsSectionID> sections;
    for (const auto section : allSettingsSections)
        if (section != SettingsSectionID::automations || environment_.featureBridge->settingsSection())
            sections.push_back(section);
    return sections;
}

SettingsSectionID SettingsView::shownSection() const {
    const auto sections = visibleSections();
    return std::find(sections.begin(), sections.end(), selectedSection_) != sections.end()
               ? selectedSection_
               : SettingsSectionID::protection;
}

void SettingsView::setSelectedSection(SettingsSectionID section) {
    selectedSection_ = section;
    showSection();
}

QWidget* SettingsView::buildSidebar() {
    auto* sidebar = new QWidget(this);
    sidebar->setObjectName(QStringLiteral("settingsSidebar"));
    sidebar->setFixedWidth(sidebarWidth);
    sidebar->setProperty("accessibleRole", static_cast<int>(QAccessible::PageTabList));
    sidebar->setAccessibleName(QStringLiteral("Settings sections"));
    auto* column = new QVBoxLayout(sidebar);
    column->setContentsMargins(10, pageTopPadding(), 10, 16);
    column->setSpacing(2);

    auto* header = new StyledLabel(QStringLiteral("Velunor"), rowTitleFont(), ForegroundStyle::secondary(),
                                   StyledLabel::Wrap::none, sidebar);
    header->setObjectName(QStringLiteral("sidebarHeader"));
    header->setContentsMargins(12, 0, 12, 10);
    column->addWidget(header);

    // The list is fixed for the window's life: the feature's section is plugged in at launch.
    for (const auto section : visibleSections()) {
        auto* row = new SettingsSidebarRow(section, sidebar);
        connect(row, &QAbstractButton::clicked, this, [this, section] { setSelectedSection(section); });
        column->addWidget(row);
        rows_.push_back(row);
    }
    column->addStretch(1);
    return sidebar;
}

void SettingsView::showSection() {
    const SettingsSectionID shown = shownSection();
    for (auto* row : rows_) row->setSelectedRow(row->section() == shown);
    if (builtSection_ == shown) return;
    builtSection_ = shown;

    auto* page = new QWidget;
    page->setObjectName(sectionObjectName("settingsPage.", shown));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(28, pageTopPadding(), 28, 24);
    column->setSpacing(18);
    auto* pageTitle =
        new StyledLabel(title(shown), pageTitleFont(), ForegroundStyle::primary(), StyledLabel::Wrap::none, page);
    pageTitle->setObjectName(QStringLiteral("pageTitle"));
    pageTitle->setProperty("accessibleHeading", true);
    column->addWidget(pageTitle);
    // Every page says when nothing the user sets is kept, and what would change that.
    if (const auto problem = environment_.preferences->settingsProblem()) {
        const QString detail = QString::fromStdString(*problem);
        auto* notice =
            new GlassNotice(QStringLiteral("Settings are not saved"), detail, ProtectionEvidenceTone::warning, page);
        notice->setObjectName(QStringLiteral("settingsProblemNotice"));
        // The command it gives can be copied.
        for (auto* label : notice->findChildren<QLabel*>())
            if (label->text() == detail) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(notice);
    }
    general_ = nullptr;
    if (QWidget* body = sectionBody(shown, page)) column->addWidget(body);
    column->addStretch(1);

    detail_->setWidget(page);  // the previous page, and whatever state it held, goes
    page->setAutoFillBackground(false);
    page_ = page;
}

QWidget* SettingsView::sectionBody(SettingsSectionID section, QWidget* page) {
    switch (section) {
        case SettingsSectionID::protection: return new ProtectionSettingsSection(environment_, page);
        case SettingsSectionID::hotkeys: return environment_.hotkeySection ? environment_.hotkeySection(page) : nullptr;
        case SettingsSectionID::automations: {
            const auto& factory = environment_.featureBridge->settingsSection();
            return factory ? factory(page) : nullptr;
        }
        case SettingsSectionID::general: return general_ = new GeneralSettingsSection(environment_, page);
        case SettingsSectionID::updates: return new UpdatesSettingsSection(environment_, page);
    }
    return nullptr;
}

void SettingsView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    if (platformGlassAvailable()) {
        paintGlassSurface(painter, rect(), {panelCornerRadius, std::nullopt, false}, palette());
        return;
    }
    // The regular material over the whole window.
    painter.fillRect(rect(), palette().color(QPalette::Window));
    painter.fillRect(rect(), materialColor(palette()));
}

// --- SettingsWindowController

namespace {

// A new settings window opens in the middle of the screen the pointer is on, clear of the desktop's
// panels, as a desktop places a settings window; without a window manager it would open in the
// screen's corner, under the menu bar.
void placeInMiddle(QWidget& window) {
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    QRect placed(QPoint(0, 0), window.size());
    placed.moveCenter(area.center());
    // A screen smaller than the window shows its top-left part.
    window.move(std::max(placed.left(), area.left()), std::max(placed.top(), area.top()));
}

}  // namespace

SettingsWindowController::SettingsWindowController(SettingsEnvironment environment, QObject* parent)
    : QObject(parent), environment_(environment.completed()) {}

SettingsWindowController::~SettingsWindowController() { delete window_.data(); }

void SettingsWindowController::open() {
    if (window_) {
        window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
        window_->show();
        window_->raise();
        window_->activateWindow();
        return;
    }
    auto* window = new SettingsView(environment_);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("Settings"));
    window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    // Before the first show: the chrome's flags only hold for a native window not yet made.
    glassWindowChrome(window, true);
    placeInMiddle(*window);
    window_ = window;
    window->show();
    window->raise();
    window->activateWindow();
    emit windowOpened(window);
}

}  // namespace velunor
