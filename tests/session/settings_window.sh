#!/usr/bin/env bash
# The settings window in a real X session against the daemon under a stand-in host: the panel opens
# it, every section shows, light and then dark once the desktop's palette turns dark while the
# application runs; the save panel closed by the keyboard leaves Export's focus ring showing; a
# shortcut for Toggle Mic recorded with the keyboard (super is the command key) and then pressed mutes
# the device table through the daemon, also with no window of the application open.
source "$(dirname "$0")/session.sh" "$@"

sections=(protection hotkeys automations general updates)

# Shows each section from the sidebar and keeps a screenshot of it.
show_every_section() {  # show_every_section light|dark
  local section
  for section in "${sections[@]}"; do
    click_setting "sidebarRow.$section"
    check "$1: the sidebar's $section row shows its section" wait_until 10 section_shown "$section"
    screenshot "$1-$section"
  done
}

open_settings_from_panel() {
  click_tray_icon
  require "the tray icon opens the panel" wait_until 10 panel_open
  require "the daemon answers: the panel's controls work" wait_until 20 control_enabled cameraTile
  click_control settingsButton
  require "the panel's settings button opens the settings window" wait_until 10 window_shown settingsView
}

session_start
open_settings_from_panel
check "the settings window opens on Protection" section_shown protection
check "it opens in the middle of the screen, clear of the menu bar" centred_on_screen settingsView
check "the protection service is shown active" wait_until 10 setting_text_is protectionStatus/value Active
check "the desktop is light" appearance_is light
show_every_section light

# The save panel by the keyboard: closed with Escape, it gives the keyboard back to Export with its ring.
click_setting sidebarRow.general
require "the General page shows" wait_until 10 section_shown general
keep_look export settingsView exportDiagnosticsButton
require "Tab reaches Export Diagnostics…" tab_until focus_in settingsView exportDiagnosticsButton
press Return
require "Return opens the save panel" wait_until 10 window_shown savePanel
press Escape
require "Escape closes it" wait_until 10 window_gone savePanel
check "the keyboard is back on Export Diagnostics…" wait_until 10 focus_in settingsView exportDiagnosticsButton
check "with its focus ring showing" wait_until 10 looks_other_than export settingsView exportDiagnosticsButton
screenshot light-export-ring

# A shortcut recorded with the keyboard and pressed.
click_setting sidebarRow.hotkeys
wait_until 10 section_shown hotkeys
check "Toggle Mic has no shortcut yet" setting_text_is toggleMicrophone/status "No shortcut."
click_setting toggleMicrophone/recorder
require "a click on Toggle Mic's field starts recording" wait_until 10 setting_text_is toggleMicrophone/recorder "Type shortcut"
screenshot hotkey-recording
press super+shift+m
check "super+shift+M is recorded as ⇧⌘M" wait_until 10 setting_text_is toggleMicrophone/recorder "⇧⌘M"
require "the shortcut is registered with the desktop" wait_until 10 setting_text_is toggleMicrophone/status "Registered."
check "its switch is on" setting_checked toggleMicrophone/enableSwitch
screenshot hotkey-recorded
check "the microphones are on before the shortcut" inputs_muted false
press super+shift+m
check "pressing the shortcut runs Toggle Mic: the device table shows muted" wait_until 15 inputs_muted true
check "the model says so" wait_until 10 message_is "Microphone muted."
check "the tray icon shows the mute" wait_until 10 icon_is mic.slash.fill
# From any window: the settings window closed, the panel closed, the key reaches no window of ours.
press ctrl+w
check "Ctrl+W closes the settings window" wait_until 10 window_gone settingsView
press super+shift+m
check "the shortcut with no window of the application open: unmuted again" wait_until 15 inputs_muted false
check "the tray icon shows the camera again" wait_until 10 icon_is camera.fill

# Dark: the desktop's palette turns dark while the application runs.
desktop_palette dark
require "the application follows the desktop's palette to dark" wait_until 20 appearance_is dark
open_settings_from_panel
check "dark: the settings window is drawn dark" wait_until 10 window_drawn settingsView dark
show_every_section dark

# Restore on the Protection page by the keyboard: the button goes once nothing is held, and the
# keyboard stays on the page's actions instead of going to the sidebar.
press super+shift+m
require "the shortcut mutes the microphones again" wait_until 15 inputs_muted true
click_setting sidebarRow.protection
require "the Protection page shows" wait_until 10 section_shown protection
require "Restore Camera and Mic is offered" wait_until 10 setting_shown restoreAllButton
require "Tab reaches Restore Camera and Mic" tab_until focus_in settingsView restoreAllButton
press Return
check "Return restores: the microphones are on" wait_until 15 inputs_muted false
check "Restore goes once nothing is held" wait_until 10 setting_hidden restoreAllButton
check "the keyboard stays on the page, on its nearest action" wait_until 10 focus_in settingsView protectionActionButton
screenshot dark-protection-restored

check "SIGTERM: the application exits 0" test "$(stop_app_with TERM 10)" = 0
session_finish
