#!/usr/bin/env bash
# README's headless recipe, done as a person reads it: the application starts with no theme folder in
# its user's configuration; with the settings window open (a window of the same class as the icon's),
# README's lines find the tray icon and a click there opens the panel; the theme file written
# afterwards, as README says, turns the application dark and then light again.
source "$(dirname "$0")/session.sh" "$@"

readme=$session_repo/README.md

# README's lines that find the tray icon (from "icon=$(" to the "done)" that ends them), run as written.
readme_tray_icon() {
  local recipe
  recipe=$(sed -n '/^icon=\$(/,/done)$/p' "$readme")
  [[ -n $recipe ]] || { echo "README has no lines that find the tray icon" >&2; return 1; }
  DISPLAY=$session_display bash -c "$recipe"$'\n''echo "$icon"'
}
# What README's lines find is the icon the tray host embedded: a click on it opens the panel.
readme_icon_opens_panel() {
  local icon
  icon=$(readme_tray_icon) && [[ -n $icon && $icon != *[!0-9]* ]] || return 1
  x xdotool mousemove --window "$icon" 8 8 click 1
  wait_until 10 panel_open
}

no_theme_folder() { rm -rf "$session_home/.config/qt6ct"; }

session_start no_theme_folder
check "the application started with no theme folder" test ! -e "$session_home/.config/qt6ct/qt6ct.conf"
check "the desktop is light" appearance_is light

click_tray_icon
require "the tray icon opens the panel" wait_until 10 panel_open
require "the daemon answers: the panel's controls work" wait_until 20 control_enabled cameraTile
click_control settingsButton
require "the panel's settings button opens the settings window" wait_until 10 window_shown settingsView
require "the panel closed" wait_until 10 panel_closed
check "with the settings window open, README's lines find the tray icon and a click there opens the panel" \
  readme_icon_opens_panel
screenshot panel-over-settings
press Escape
check "Escape closes the panel" wait_until 10 panel_closed

# As README says: the theme file, written as a whole and renamed into place.
desktop_palette dark
check "the theme file written after the start turns the application dark" wait_until 20 appearance_is dark
check "the settings window is drawn dark" wait_until 10 window_drawn settingsView dark
screenshot settings-dark
desktop_palette light
check "and light again" wait_until 20 appearance_is light
screenshot settings-light
check "the settings window is drawn light" wait_until 10 window_drawn settingsView light
session_finish
