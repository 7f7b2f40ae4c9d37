#!/usr/bin/env bash
# The menu-bar panel in a real X session against the daemon under a stand-in host: the tray icon opens
# the panel, the camera tile stops and resumes the camera daemons, the microphone tile mutes the device
# table, a second start opens the running copy's panel instead of a second icon, and SIGTERM gives
# everything back before the application exits 0.
source "$(dirname "$0")/session.sh" "$@"

refusal=$("$session_bundle/Contents/MacOS/Velunor" 2>&1 </dev/null)
check "the application refuses to run as root, and says why" test "$?:${refusal%%:*}" = "1:Velunor runs as the desktop user, not as root"

session_start
screenshot 01-tray

panel_controls() { report "len(window('menuPanel')['controls'])"; }
check "the panel is not built at launch" test "$(panel_controls)" = 0
read -r icon_x icon_y icon_w icon_h <<<"$(report "' '.join(str(v) for v in r['trayIcon'])")"
x timeout 10 xdotool mousemove --sync $((icon_x + icon_w / 2)) $((icon_y + icon_h / 2))
built_while_closed() { test "$(panel_controls)" -gt 0 && panel_closed; }
check "the pointer on the tray icon builds the panel before any click" wait_until 10 built_while_closed

click_tray_icon
require "a click on the tray icon opens the panel" wait_until 10 panel_open
beside_icon() {
  test "$(report "(lambda t, w: 0 <= w[1] - (t[1] + t[3]) <= 12 and w[0] <= t[0] + t[2] and w[0] + w[2] >= t[0])(r['trayIcon'], window('menuPanel')['rect'])")" = true
}
check "the panel opens beside the tray icon" beside_icon
require "the daemon answers: the camera tile can be used" wait_until 20 control_enabled cameraTile
check "the tray icon shows the camera" wait_until 10 icon_is camera.fill
check "no restore button while nothing is on" test "$(control restoreButton visible)" = false
check "the probe gets frames before" probe_gets_frames
screenshot 02-panel-ready

# A tile's action has ended once the tile names the next action and takes clicks again. The daemon's
# side can be done before the application has even taken the click, and a tile that is merely enabled
# may be one not yet disabled for it: a click then would land in the action and be ignored.
tile_settled() { control_text_is "$1" "$2" && control_enabled "$1"; }  # tile_settled PATH TEXT

click_control cameraTile
check "camera tile: the probe gets no frame" wait_until 15 probe_gets_none
require "the camera tile's action ends" wait_until 15 tile_settled cameraTile "Turn Camera Privacy Off"
check "the restore button appears" wait_until 10 control_shown restoreButton
check "the tray icon shows camera privacy" wait_until 10 icon_is video.slash.fill
screenshot 03-panel-camera-privacy-on

click_control cameraTile
check "camera tile again: frames return" wait_until 15 probe_gets_frames
require "the camera tile's action ends" wait_until 15 tile_settled cameraTile "Turn Camera Privacy On"
screenshot 04-panel-camera-privacy-off

click_control microphoneTile
check "microphone tile: the device table shows muted" wait_until 15 inputs_muted true
check "the panel says so, in the daemon's words" wait_until 10 message_is "Microphone muted."
require "the microphone tile's action ends" wait_until 15 tile_settled microphoneTile "Turn Microphone Privacy Off"
screenshot 05-panel-mic-muted

click_control cameraTile
check "camera privacy on again beside the mute" wait_until 15 probe_gets_none
require "the camera tile's action ends" wait_until 15 tile_settled cameraTile "Turn Camera Privacy Off"
check "the tray icon shows both" wait_until 10 icon_is lock.fill
click_control diagnosticsButton
check "the diagnostics open" wait_until 10 control_shown evidenceCard
check "and come to rest at their full height" wait_until 10 diagnostics_at_rest
screenshot 06-panel-held-and-muted-diagnostics

press Escape
check "Escape closes the panel" wait_until 10 panel_closed
click_tray_icon
check "the icon opens it again" wait_until 10 panel_open
click_tray_icon
check "a click on the icon while the panel is open closes it" wait_until 10 panel_closed
check "the application keeps running with the panel closed" app_running

start_application_again
check "a second start hands over to the running copy and exits 0" wait_until 20 started_again_exited_with 0
check "the running copy opens its panel for it" wait_until 10 panel_open
check "the tray holds one icon of the application" test "$(tray_icons)" = 1
screenshot 07-panel-opened-by-a-second-start
press Escape
check "Escape closes the panel opened for the second start" wait_until 10 panel_closed

check "SIGTERM: the application restores and exits 0" test "$(stop_app_with TERM 10)" = 0
check "the probe gets frames after the quit" probe_gets_frames
check "the device table shows unmuted after the quit" inputs_muted false

session_finish
