#!/usr/bin/env bash
# The panel as a screen reader user and a keyboard user reach it, in a real X session under the
# accessibility bus against the daemon under a stand-in host: the application's accessible tree holds
# the tray icon and, once it is pressed, the panel (a frame named Velunor); pressing "Turn Camera
# Privacy On" through AT-SPI stops the camera daemons, and the reader hears the tile's new name on the
# tile that still has the focus; then the same with the keyboard alone (Tab to the tile, Return), and
# Return again turns it off instead of reaching another control. Pressed, a tile is announced once under
# its new name and nothing else is announced under the name it already had; the panel reads in the
# order it is seen; "Restore Camera and Mic Now", which goes away once pressed, leaves the focus on
# the tile, not on Quit; the panel opens on its first control, and the reader hears the focus arrive
# there at every opening, by its press or a click; no card is a frame (a window's role), in the panel
# or the settings window, and a hotkey row reads as it is seen. The tray icon's description does not
# repeat its name; Launch at login toggled through the bus writes the autostart entry; Open Settings
# with the window open closes the panel and gives the window the keyboard on the page it shows.
source "$(dirname "$0")/session.sh" "$@"

accessibility_start
session_start

require "the application is on the accessibility bus" wait_until 20 reader app
check "the tray icon is in its tree: a push button named Velunor, no description repeating it" reader tray
require "pressing the tray icon opens the panel" reader open-panel
require "the panel opens" wait_until 10 panel_open
check "the panel is in the tree: a shown frame named Velunor" wait_until 10 reader panel
require "the daemon answers: the camera tile can be used" wait_until 20 control_enabled cameraTile
check "the probe gets frames before" probe_gets_frames
screenshot 01-panel-from-the-reader

require "the reader moves to Turn Camera Privacy On" reader focus "Turn Camera Privacy On"
check "pressed, the focused tile is heard as Turn Camera Privacy Off" \
  reader press-and-hear "Turn Camera Privacy On" "Turn Camera Privacy Off"
check "the camera daemons are stopped" wait_until 15 camera_daemons_stopped
wait_until 15 control_enabled cameraTile
check "the focus stayed on the tile" reader focused-is "Turn Camera Privacy Off"
screenshot 02-camera-privacy-on-from-the-reader
check "pressed again, it is heard as Turn Camera Privacy On" \
  reader press-and-hear "Turn Camera Privacy Off" "Turn Camera Privacy On"
check "the camera daemons run again" wait_until 15 camera_daemons_running
wait_until 15 control_enabled cameraTile

press Escape
require "Escape closes the panel" wait_until 10 panel_closed
check "a click on the icon opens it again: the reader hears the focus arrive on the camera tile" \
  heard_while focus "Turn Camera Privacy On" click_tray_icon
require "the icon opens it again" wait_until 10 panel_open
require "Tab reaches Turn Camera Privacy On" tab_until reader focused-is "Turn Camera Privacy On"
press Return
check "Return: the camera daemons are stopped" wait_until 15 camera_daemons_stopped
check "the focused tile now reads Turn Camera Privacy Off" wait_until 15 reader focused-is "Turn Camera Privacy Off"
# The tile reads its new name as soon as the daemon answers, and takes presses again only after the
# model's settle pause that follows a release: a press before that is ignored, as a click would be.
wait_until 15 control_enabled cameraTile
screenshot 03-camera-privacy-on-from-the-keyboard
press Return
check "Return again: the camera daemons run again" wait_until 15 camera_daemons_running
check "and the focused tile reads Turn Camera Privacy On" wait_until 15 reader focused-is "Turn Camera Privacy On"
wait_until 15 control_enabled cameraTile
check "the panel stayed open, no other window came" test "$(report "[k for k, w in r['windows'].items() if w['visible'] and k != 'QSystemTrayIconSys']")" = '["menuPanel"]'

check "pressed, the tile is announced once as Turn Camera Privacy Off, nothing repeats its name" \
  reader press-once "Turn Camera Privacy On" "Turn Camera Privacy Off"
check "the camera daemons are stopped" wait_until 15 camera_daemons_stopped
require "the restore button can be used" wait_until 15 control_enabled restoreButton
check "the panel reads as it is seen, the message before Quit beside it" reader panel-order \
  "Turn Camera Privacy Off" Refresh "Open Settings" "Check for Updates" "Show diagnostics" \
  "Restore Camera and Mic Now" "$(report "r['message']")" Quit
check "no card in the panel is a frame" reader no-frames
screenshot 04-restore-offered
require "the reader moves to Restore Camera and Mic Now" reader focus "Restore Camera and Mic Now"
require "and presses it" reader press "Restore Camera and Mic Now"
check "the camera daemons run again" wait_until 15 camera_daemons_running
require "the restore button went away" wait_until 15 control_hidden restoreButton
check "the focus went to the camera tile, not to Quit" wait_until 10 reader focused-is "Turn Camera Privacy On"

press Escape
require "Escape closes the panel" wait_until 10 panel_closed
check "the reader's press on the icon opens it again, heard on the camera tile" \
  reader listen focus "Turn Camera Privacy On" --open
require "the panel is open again" wait_until 10 panel_open
require "the reader moves to Quit" reader focus "Quit"
press Escape
require "Escape closes the panel" wait_until 10 panel_closed
check "the icon opens it again, heard on the camera tile" heard_while focus "Turn Camera Privacy On" click_tray_icon
require "the icon opens it again" wait_until 10 panel_open
check "it opens on its first control, the camera tile" wait_until 10 reader focused-is "Turn Camera Privacy On"

# The settings window's pages.
require "the reader presses Open Settings" reader press "Open Settings"
require "the settings window opens" wait_until 10 window_shown settingsView
check "Protection: no card is a frame" wait_until 10 reader no-frames
require "the reader opens Hotkeys" reader press Hotkeys
require "the Hotkeys page shows" wait_until 10 section_shown hotkeys
check "a hotkey row reads as it is seen: title and subtitle, then switch, field and Clear, then status" \
  wait_until 10 reader children-of "Toggle Mic" "Toggle Mic" "Mute or unmute from any app." "Enable Toggle Mic" \
  "Toggle Mic shortcut" "Clear Toggle Mic shortcut" "No shortcut."
check "Hotkeys: no card is a frame" reader no-frames
screenshot 06-hotkeys-from-the-reader
require "the reader opens General" reader press General
require "the General page shows" wait_until 10 section_shown general
check "General: no card is a frame" reader no-frames
autostart_entry() { find "$session_home" -path '*/autostart/*.desktop' | grep -q .; }
no_autostart_entry() { ! autostart_entry; }
check "no autostart entry before" no_autostart_entry
require "the reader toggles Launch at login" reader toggle "Launch at login"
check "toggled through the bus, Launch at login writes the autostart entry" wait_until 10 autostart_entry
check "and the box reads checked" wait_until 10 setting_checked launchAtLoginToggle

# Open Settings while the window is open: the panel closes, the window has the keyboard, on its page.
click_tray_icon
require "the icon opens the panel over the settings window" wait_until 10 panel_open
require "the reader presses Open Settings again" reader press "Open Settings"
check "the panel closes" wait_until 10 panel_closed
check "the settings window has the keyboard, with no window manager" wait_until 10 focus_in settingsView
check "still on General" section_shown general

session_finish
