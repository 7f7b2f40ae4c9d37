#!/usr/bin/env bash
# A person's day with the application, end to end in a real X session against a stand-in host: the
# first start finds no daemon and the panel asks for setup; setup from the panel goes through pkexec,
# which a polkit rule answers for the desktop user, and installs the daemon; camera privacy from the
# panel; a shortcut recorded in the settings window and pressed mutes the microphones; a rule for a
# meeting application turns camera privacy on beside the mute when it starts; a diagnostics report is
# exported; Quit in the panel, with the meeting still running, gives camera and microphones back and
# leaves the daemon idle and installed.
#
# The whole scenario runs where pkexec answers for the application's user (nobody) at once: a mount
# namespace of its own with a system bus, polkitd and that one rule (tests/support/private_polkit.sh),
# inside the scenario's pid namespace, where pkexec names its caller to polkitd by pid.
own_pid_namespace_wrapper=("$(dirname "$0")/../support/private_polkit.sh" --allow nobody --)
source "$(dirname "$0")/session.sh" "$@"

meeting=$session_work/Applications/Meeting.app
meeting_id=test.velunor.daymeeting.$session_run
status_line="Camera and microphone are controlled by Day Meeting."
ctl=$session_work/apps/Velunor.app/Contents/Resources/velunorctl
launchctl=$session_host/bin/launchctl
installed_daemon=$session_root/Library/PrivilegedHelperTools/$session_label
exports=$session_work/exports

fake_application_bundle "$meeting" DayMeeting "$meeting_id" "Day Meeting"

# The stored automation rules, as the settings window would have saved them: camera privacy and the
# mute while the meeting application runs, restored when it quits.
preset_meeting_rule() {
  /usr/bin/python3 - "$session_bundle/Contents/Info.plist" "$session_home/.config/velunor" "$meeting_id" <<'PY'
import json, pathlib, plistlib, sys, uuid
suite = plistlib.loads(pathlib.Path(sys.argv[1]).read_bytes())["CFBundleIdentifier"]
folder = pathlib.Path(sys.argv[2])
folder.mkdir(parents=True, exist_ok=True)
rule = {"id": str(uuid.uuid4()).upper(), "bundleIdentifier": sys.argv[3], "displayName": "Day Meeting",
        "preset": "cameraAndMic", "exitBehavior": "restoreOnQuit", "isEnabled": True}
rules = json.dumps({"rules": [rule]}).encode()
(folder / f"{suite}.plist").write_bytes(plistlib.dumps({"automationPreferences": rules}, fmt=plistlib.FMT_BINARY))
PY
}

daemon_loaded() { "$launchctl" print "system/$session_label" >/dev/null 2>&1; }
daemon_not_loaded() { ! daemon_loaded; }
daemon_answers() { "$ctl" status >/dev/null 2>&1; }
# What the daemon holds: nothing, or camera privacy and the mute as given.
daemon_holds() {  # daemon_holds idle|camera|camera+mic|mic
  "$ctl" status 2>/dev/null | /usr/bin/python3 -c '
import json, sys
state = json.load(sys.stdin)
held = ("camera" if state["heldTargets"] else "") + ("+mic" if state["micMuted"] else "")
held = held.lstrip("+") or "idle"
sys.exit(0 if held == sys.argv[1] and (held != "idle" or state["mode"] == "idle") else f"holds {held}: {state}")' "$1"
}
owned_by_root() { test "$(stat -c %u "$1")" = 0; }
hero_title_is() { control_text_is hero/title "$1"; }
camera_tile_is() { control_text_is cameraTile/title "$1"; }

tray_icon_gone() { ! tray_icon_embedded; }
open_panel() {
  panel_open && return 0
  click_tray_icon
  wait_until 10 panel_open
}
open_settings() {
  require "the tray icon opens the panel" open_panel
  click_control settingsButton
  require "the panel's settings button opens the settings window" wait_until 10 window_shown settingsView
}

# ---- 1. The first start: no daemon installed, the panel asks for setup.
export VELUNOR_DEMO_DAEMON=off  # the demo leaves the setup to the application
session_start preset_meeting_rule
check "no daemon is installed" test ! -e "$installed_daemon"
check "launchd has no job for it" daemon_not_loaded
require "the tray icon opens the panel" open_panel
check "the panel asks for setup" wait_until 10 hero_title_is "Set up protection to get started."
check "its main tile offers Set Up Protection" camera_tile_is "Set Up Protection"
require "and can be used" wait_until 10 control_enabled cameraTile
check "the microphone tile waits for setup" test "$(control microphoneTile enabled)" = false
check "the camera gives frames" probe_gets_frames
screenshot 01-setup-needed
click_control diagnosticsButton
check "the diagnostics show the setup notice" wait_until 10 control_shown recoveryNotice
wait_until 10 diagnostics_at_rest
check "which says setup is needed" control_text_is recoveryNotice/title "Setup needed"
screenshot 01-setup-needed-diagnostics
click_control diagnosticsButton
check "the diagnostics close again" wait_until 10 control_hidden recoveryNotice

# ---- 2. Setup from the panel, approved through pkexec.
click_control cameraTile
require "setup installs the daemon, which launchd runs" wait_until 60 daemon_loaded
check "the daemon's program belongs to root, as only the administrator's approval can do" owned_by_root "$installed_daemon"
check "the daemon answers" wait_until 20 daemon_answers
check "the panel says setup is complete" wait_until 20 message_is "Setup complete."
check "the panel is ready" wait_until 20 hero_title_is "Camera privacy is off."
check "its main tile turns camera privacy on" wait_until 10 camera_tile_is "Turn Camera Privacy On"
require "the camera tile can be used" wait_until 20 control_enabled cameraTile
check "the setup notice is gone" control_hidden recoveryNotice
check "the daemon holds nothing" daemon_holds idle
check "the camera still gives frames" probe_gets_frames
screenshot 02-set-up

# ---- 3. Camera privacy from the panel, on and off again.
click_control cameraTile
check "camera privacy on: the probe gets no frame" wait_until 15 probe_gets_none
# No frame shows already while a restart hold has its daemons down; stopped they are once it holds.
check "the daemon holds the camera" wait_until 10 daemon_holds camera
check "the stand-in's camera daemons are stopped" camera_daemons_stopped
check "the tray icon shows camera privacy" wait_until 10 icon_is video.slash.fill
wait_until 15 control_enabled cameraTile
check "the panel says camera privacy is on" wait_until 10 hero_title_is "Camera privacy is on."
screenshot 03-camera-privacy-on
click_control cameraTile
check "camera privacy off: frames return" wait_until 15 probe_gets_frames
check "the camera daemons run again" camera_daemons_running
check "the daemon is idle again" wait_until 10 daemon_holds idle
wait_until 15 control_enabled cameraTile
press Escape
check "Escape closes the panel" wait_until 10 panel_closed

# ---- 4. A shortcut for Toggle Mic, recorded in the settings window and pressed from anywhere.
open_settings
click_setting sidebarRow.hotkeys
require "the sidebar shows the hotkeys section" wait_until 10 section_shown hotkeys
click_setting toggleMicrophone/recorder
require "a click on Toggle Mic's field starts recording" wait_until 10 setting_text_is toggleMicrophone/recorder "Type shortcut"
press super+shift+m
check "super+shift+M is recorded as ⇧⌘M" wait_until 10 setting_text_is toggleMicrophone/recorder "⇧⌘M"
require "the shortcut is registered with the desktop" wait_until 10 setting_text_is toggleMicrophone/status "Registered."
screenshot 04-shortcut-recorded
press ctrl+w
check "Ctrl+W closes the settings window" wait_until 10 window_gone settingsView
check "the microphones are on before the shortcut" inputs_muted false
press super+shift+m
check "the shortcut mutes the device table" wait_until 15 inputs_muted true
check "the daemon holds the mute" wait_until 10 daemon_holds mic
check "the tray icon shows the mute" wait_until 10 icon_is mic.slash.fill
require "the tray icon opens the panel" open_panel
check "the panel says the microphone is muted" wait_until 10 hero_title_is "Microphone is muted."
screenshot 05-shortcut-muted
press Escape
check "Escape closes the panel" wait_until 10 panel_closed

# ---- 5. The meeting application starts: its rule turns camera privacy on.
check "the camera gives frames before the meeting" probe_gets_frames
meeting_pid=$(run_as_desktop_user "$meeting/Contents/MacOS/DayMeeting" 600)
check "the meeting's rule turns camera privacy on: the probe gets no frame" wait_until 20 probe_gets_none
check "the daemon holds the camera beside the mute" wait_until 10 daemon_holds camera+mic
check "the microphones stay muted" inputs_muted true
check "the camera daemons are stopped" camera_daemons_stopped
check "the tray icon shows both" wait_until 10 icon_is lock.fill
require "the tray icon opens the panel" open_panel
check "the menu names the meeting in its status line" wait_until 10 control_text_is featureStatus "$status_line"
check "the panel says camera and mic are protected" wait_until 10 hero_title_is "Camera and mic are protected."
screenshot 06-meeting-running

# ---- 6. A diagnostics report, exported from the settings window into a folder of the user's.
mkdir -m 0700 "$exports"
chown nobody: "$exports"
open_settings
click_setting sidebarRow.general
require "the sidebar shows the general section" wait_until 10 section_shown general
click_setting exportDiagnosticsButton
require "Export Diagnostics… opens the save panel" wait_until 10 window_shown savePanel
require "the name field has the keyboard" wait_until 10 focus_in savePanel fileNameEdit
archive=$exports/$(control_in savePanel fileNameEdit text)
check "the proposed name is a zip archive's" test "${archive%.zip}" != "$archive"
type_text "$archive"
require "the folder and the name are typed" wait_until 10 text_in_is savePanel fileNameEdit "$archive"
press Return
require "Export closes the save panel" wait_until 10 window_gone savePanel
require "the export ends with the saved line" wait_until 60 setting_shown diagnosticsSaved
check "the keyboard is back in the settings window, on Export" wait_until 10 focus_in settingsView exportDiagnosticsButton
screenshot 07-diagnostics-saved
check "the archive is in the chosen folder" test -s "$archive"
check "unzip tests it without an error" unzip -tq "$archive"
check "it holds the report's manifest" /usr/bin/python3 -c '
import sys, zipfile
sys.exit(0 if any(n.endswith("manifest.json") for n in zipfile.ZipFile(sys.argv[1]).namelist()) else 1)' "$archive"
check "its app state tells the day so far: installed, the camera held, the microphone muted" /usr/bin/python3 -c '
import json, sys, zipfile
archive = zipfile.ZipFile(sys.argv[1])
state = json.loads(archive.read(next(n for n in archive.namelist() if n.endswith("app-state.json"))))
seen = (state["helperInstalled"], state["protectionPresentationState"], bool(state["heldTargets"]), state["microphoneMuted"])
sys.exit(0 if seen == (True, "activeProtection", True, True) else f"app state: {seen}")' "$archive"
check "the export changed nothing: the camera is still held" probe_gets_none
press ctrl+w
check "Ctrl+W closes the settings window" wait_until 10 window_gone settingsView

# ---- 7. Quit from the panel, with the meeting still running: everything is given back.
require "the tray icon opens the panel" open_panel
screenshot 08-before-quit
click_control quitButton
check "Quit ends the application" wait_until 20 app_ended
exit_code=$(cat "$session_desktop/app.exit" 2>/dev/null)
check "with exit code 0 (it was ${exit_code:-none})" test "$exit_code" = 0
check "frames return" wait_until 10 probe_gets_frames
check "the camera daemons run again" camera_daemons_running
check "the device table shows unmuted" inputs_muted false
check "the daemon is idle" daemon_holds idle
check "and stays installed for the next start" daemon_answers
check "the tray icon is gone" tray_icon_gone
screenshot 09-quit
kill "$meeting_pid" 2>/dev/null

session_finish
