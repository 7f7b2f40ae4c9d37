// The settings window: a fixed 760 × 560 panel with a sidebar listing the sections and a scrolling
// detail pane showing the selected one. The sections are Protection, Hotkeys, Automations (only
// while a feature supplies one), General and Updates. Every window starts on Protection; the
// selection is kept nowhere else.
//
// The detail page is built when a section is shown and discarded when another one is, so a
// section's own state (a shortcut being recorded, an open editor) lives exactly as long as the user
// stays on it; the pages follow the application's signals in place and are never rebuilt by them.
//
// While the settings cannot be stored, every page says so under its title, with what to change.
//
// Object names: the sidebar "settingsSidebar" with rows "sidebarRow.<raw value>", the detail
// "settingsDetail" (a scroll area) whose page is "settingsPage.<raw value>" with its title
// "pageTitle" and, while the settings cannot be stored, the notice "settingsProblemNotice".
#pragma once

#include <QAbstractButton>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <optional>
#include <string_view>
#include <vector>

#include "app/ui/kit/keyboard_focus.h"
#include "app/ui/settings_environment.h"
#include "app/ui/settings_section_ids.h"
#include "app/ui/settings_sections.h"

class QScrollArea;
class QVBoxLayout;

namespace velunor {

class StyledLabel;
class SymbolImage;

// One row of the sidebar: the whole padded row takes the click, and Return, Enter or Space with the
// keyboard, which alone shows its focus ring.
class SettingsSidebarRow final : public KeyboardFocusRing<QAbstractButton> {
    Q_OBJECT
public:
    SettingsSidebarRow(SettingsSectionID section, QWidget* parent = nullptr);
    SettingsSectionID section() const { return section_; }
    bool isSelectedRow() const { return selected_; }
    void setSelectedRow(bool selected);

    static constexpr qreal cornerRadius = 9;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SettingsSectionID section_;
    bool selected_ = false;
    SymbolImage* icon_;
    StyledLabel* title_;
};

class SettingsView final : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize windowSize{760, 560};

    // Throws std::invalid_argument when the environment lacks a required object.
    explicit SettingsView(const SettingsEnvironment& environment, QWidget* parent = nullptr);

    // The sidebar's sections: every section, Automations only while the feature supplies one.
    std::vector<SettingsSectionID> visibleSections() const;
    SettingsSectionID selectedSection() const { return selectedSection_; }
    // The selection when it is listed, else Protection.
    SettingsSectionID shownSection() const;
    // What a click on a sidebar row does.
    void setSelectedSection(SettingsSectionID section);

    QWidget* detailPage() const { return page_; }
    // The General page's diagnostics block while General is shown.
    GeneralSettingsSection* generalSection() const { return general_; }
    // The window's one diagnostics export controller, made when the General page first asks for it.
    DiagnosticsExportController* diagnosticsController() const { return diagnosticsController_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* buildSidebar();
    void showSection();
    QWidget* sectionBody(SettingsSectionID section, QWidget* page);

    SettingsEnvironment environment_;
    SettingsSectionID selectedSection_ = SettingsSectionID::protection;
    std::optional<SettingsSectionID> builtSection_;
    std::vector<SettingsSidebarRow*> rows_;
    QScrollArea* detail_ = nullptr;
    QPointer<QWidget> page_;
    QPointer<GeneralSettingsSection> general_;
    QPointer<DiagnosticsExportController> diagnosticsController_;
};

// Opens the one settings window: raises it when it is open, else builds a fresh one, on Protection.
// Closing the window destroys it.
class SettingsWindowController final : public QObject {
    Q_OBJECT
public:
    // The environment is checked here, so a missing object shows at start-up, not at the first open.
    explicit SettingsWindowController(SettingsEnvironment environment, QObject* parent = nullptr);
    ~SettingsWindowController() override;

    void open();
    // The open window, or null.
    SettingsView* window() const { return window_; }

signals:
    // A fresh window was built and shown.
    void windowOpened(velunor::SettingsView* window);

private:
    SettingsEnvironment environment_;
    QPointer<SettingsView> window_;
};

}  // namespace velunor
