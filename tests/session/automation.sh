#!/usr/bin/env bash
# An automation rule end to end in a real X session against the daemon under a stand-in host: a rule
# added in the settings window for an application bundle chosen in the file dialog; starting that
# application (as the desktop user) turns camera privacy on and mutes the microphones, and the menu
# shows the automation's status line; quitting it gives both back (restore on quit). Then the page by
# the keyboard alone, heard through the accessibility bus: the Add Template menu takes the first key,
# every sheet that closes gives the keyboard back with its ring showing, a second rule for the same
# application is refused inside the sheet and heard each time, and a deleted rule hands the keyboard
# to the next rule, then to Add Rule.
source "$(dirname "$0")/session.sh" "$@"

# A small program in a bundle of its own that names its bundle identifier.
# Its identifier is this run's own: the application watches every process of the desktop user, and
# another checkout's scenario may run the same user's programs beside this one.
fake_bundle=$session_work/Applications/Fake.app
fake_id=test.velunor.fakemeeting.$session_run
fake_executable=$fake_bundle/Contents/MacOS/FakeMeeting
fake_application_bundle "$fake_bundle" FakeMeeting "$fake_id" "Fake Meeting"
chmod -R a+rX "$session_work/Applications"
status_line="Camera and microphone are controlled by Fake Meeting."
rules_listed() {  # rules_listed COUNT: the page lists so many rules
  test "$(report "len([k for k in window('settingsView')['controls'] if 'automationRuleRow/name' in k])")" = "$1"
}

accessibility_start
session_start
click_tray_icon
require "the tray icon opens the panel" wait_until 10 panel_open
require "the daemon answers: the panel's controls work" wait_until 20 control_enabled cameraTile
check "the probe gets frames before" probe_gets_frames
check "the microphones are on before" inputs_muted false
check "no automation status line in the menu yet" test "$(control featureStatus visible)" = false
click_control settingsButton
require "the panel's settings button opens the settings window" wait_until 10 window_shown settingsView
click_setting sidebarRow.automations
require "the sidebar shows the automations section" wait_until 10 section_shown automations
check "without rules the section explains them" setting_shown emptyText
screenshot 01-no-rules
# Their looks without the keyboard's focus, the pointer on the sidebar.
keep_look add-rule settingsView addRuleButton
keep_look add-template settingsView addTemplateButton

click_setting addRuleButton
require "Add Rule opens the application chooser" wait_until 10 window_shown applicationChooser
require "the chooser has the keyboard" wait_until 10 focus_in applicationChooser fileNameEdit
press Escape
require "Escape closes the chooser" wait_until 10 window_gone applicationChooser
check "the keyboard is back on Add Rule, with no window manager" wait_until 10 focus_in settingsView addRuleButton
click_setting addRuleButton
require "Add Rule opens the application chooser again" wait_until 10 window_shown applicationChooser
check "the chooser opens over the settings window" inside_of applicationChooser settingsView
require "the chooser's name field has the keyboard" wait_until 10 focus_in applicationChooser fileNameEdit
type_text "$fake_bundle"
require "the bundle's path is typed" wait_until 10 text_in_is applicationChooser fileNameEdit "$fake_bundle"
screenshot 02-chooser
press Return
require "choosing the bundle opens the rule editor" wait_until 10 window_shown automationRuleEditor
check "the chooser is gone" window_gone applicationChooser
check "the editor opens over the middle of the settings window" centred_over automationRuleEditor settingsView
check "the editor names the application from its bundle" text_in_is automationRuleEditor app/value "Fake Meeting"
check "and shows its bundle identifier" text_in_is automationRuleEditor app/detail "$fake_id"
check "a new rule is for camera and microphone" checked_in automationRuleEditor "presetPicker/segment#3"
check "and restores on quit" checked_in automationRuleEditor "exitBehaviorPicker/segment"
screenshot 03-editor
click_in automationRuleEditor chooseAppButton
require "Choose App in the editor opens the chooser" wait_until 10 window_shown applicationChooser
require "the chooser has the keyboard" wait_until 10 focus_in applicationChooser fileNameEdit
press Escape
require "Escape closes the chooser" wait_until 10 window_gone applicationChooser
check "the keyboard is back on the editor's Choose App" wait_until 10 focus_in automationRuleEditor chooseAppButton
check "the editor still names the application" text_in_is automationRuleEditor app/value "Fake Meeting"
click_in automationRuleEditor saveButton
require "Save Rule closes the editor" wait_until 10 window_gone automationRuleEditor
check "the keyboard is back on Add Rule, which opened it" wait_until 10 focus_in settingsView addRuleButton
check "the rule is listed by the application's name" wait_until 10 setting_text_is automationRuleRow/name "Fake Meeting"
check "its summary" setting_text_is automationRuleRow/summary "Camera + Mic • Restore on Quit"
check "the description gives way to the rule" test "$(setting emptyText visible)" = false
screenshot 04-rule-saved

# The application starts, as the desktop user.
fake_pid=$(run_as_desktop_user "$fake_executable" 600)
check "starting the application turns camera privacy on: the probe gets no frame" wait_until 20 probe_gets_none
check "and mutes the microphones" wait_until 15 inputs_muted true
check "the section shows the status line" wait_until 10 setting_text_is automationStatus "$status_line"
screenshot 05-application-running
click_tray_icon
require "the tray icon opens the panel" wait_until 10 panel_open
check "the menu shows the automation's status line" wait_until 10 control_text_is featureStatus "$status_line"
check "the tray icon shows camera privacy and mute" wait_until 10 icon_is lock.fill
screenshot 06-menu-status-line

# It quits: restore on quit gives everything back.
kill "$fake_pid"
check "quitting the application: frames return" wait_until 20 probe_gets_frames
check "and the microphones are unmuted" wait_until 15 inputs_muted false
check "the menu's status line goes" wait_until 10 control_hidden featureStatus
check "the tray icon shows the camera again" wait_until 10 icon_is camera.fill
screenshot 07-application-quit

# The keyboard alone, from here on, once a click on the page's title gave the window the keyboard.
press Escape
require "Escape closes the panel" wait_until 10 panel_closed
click_setting pageTitle
require "the settings window has the keyboard" wait_until 10 focus_in settingsView
keep_look delete settingsView automationRuleRow/deleteButton
require "Tab reaches Add Template" tab_until focus_in settingsView addTemplateButton
press Return
require "Return opens the Add Template menu" wait_until 10 window_shown templateMenu
press Return
check "the menu takes the first Return: FaceTime's rule in the editor" \
  wait_until 10 text_in_is automationRuleEditor app/value FaceTime
press shift+Tab
require "Shift+Tab goes round to Save Rule, the sheet's last control" \
  wait_until 10 focus_in automationRuleEditor saveButton
press Return
require "Return saves the rule: the editor closes" wait_until 10 window_gone automationRuleEditor
check "the keyboard is back on Add Template" wait_until 10 focus_in settingsView addTemplateButton
check "with its focus ring showing" wait_until 10 looks_other_than add-template settingsView addTemplateButton
screenshot 08-template-saved-ring

press Return
require "Return opens the menu again" wait_until 10 window_shown templateMenu
press Down Return
check "the first Down moves on from FaceTime: Zoom's rule in the editor" \
  wait_until 10 text_in_is automationRuleEditor app/value Zoom
press Escape
require "Escape closes the editor" wait_until 10 window_gone automationRuleEditor
check "the keyboard is back on Add Template, its ring showing" \
  wait_until 10 looks_other_than add-template settingsView addTemplateButton

# FaceTime a second time: refused inside the sheet, where the keyboard stays, and heard each time.
refusal="A rule already exists for FaceTime. Choose a different app."
press Return
require "the menu opens" wait_until 10 window_shown templateMenu
press Return
require "FaceTime's rule in the editor again" wait_until 10 text_in_is automationRuleEditor app/value FaceTime
press shift+Tab
require "Shift+Tab goes round to Save Rule, the sheet's last control" \
  wait_until 10 focus_in automationRuleEditor saveButton
check "Return on Save Rule: the refusal is heard" heard_while alert "$refusal" press Return
check "the sheet stays open and says why" wait_until 10 text_in_is automationRuleEditor refusal "$refusal"
check "the keyboard stays on Save Rule" focus_in automationRuleEditor saveButton
screenshot 09-refused-in-the-sheet
check "pressed again by the reader: heard again" reader listen alert "$refusal" --press "Save Rule"
check "the keyboard is still on Save Rule" focus_in automationRuleEditor saveButton
press Escape
require "Escape closes the editor" wait_until 10 window_gone automationRuleEditor

# Deleting by the keyboard: the keyboard goes to the next rule's Delete, then to Add Rule.
require "Tab reaches Delete FaceTime" tab_until reader focused "Delete FaceTime"
press space
check "Delete: FaceTime's rule goes" wait_until 10 rules_listed 1
check "the keyboard is on the next rule's Delete" wait_until 10 reader focused "Delete Fake Meeting"
check "with its focus ring showing" wait_until 10 looks_other_than delete settingsView automationRuleRow/deleteButton
screenshot 10-deleted-next-ring
press space
check "Delete again: no rule is left" wait_until 10 setting_shown emptyText
check "the keyboard is on Add Rule" wait_until 10 reader focused "Add Rule"
check "with its focus ring showing" wait_until 10 looks_other_than add-rule settingsView addRuleButton
screenshot 11-deleted-last-ring

check "SIGTERM: the application exits 0" test "$(stop_app_with TERM 10)" = 0
session_finish
