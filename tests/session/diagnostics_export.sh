#!/usr/bin/env bash
# The diagnostics export end to end in a real X session against the daemon under a stand-in host:
# exported from the general section of the settings window into a folder chosen in the save panel,
# the archive opens with unzip, holds the report's eleven files, every JSON file in it parses, and
# neither the desktop user's login name nor a secret URL query planted in the daemon's log is in it.
source "$(dirname "$0")/session.sh" "$@"

report_files="README.txt summary.txt app-state.json camera-targets.txt helper-status.txt helper.log
launchd-helper.txt launchd-disabled.txt camera-processes.txt system.log manifest.json"
secret=planted-secret-7f3a90c1
planted_url=https://feeds.example.test/appcast.xml
exports=$session_work/exports
unpacked=$session_work/unpacked

# Every file of the archive, unpacked with unzip.
archive_unpacks() {
  rm -rf "$unpacked" && mkdir -p "$unpacked" && unzip -q "$archive" -d "$unpacked"
}
# The archive's files by name, wherever the archive puts them.
archive_holds_the_report() {
  /usr/bin/python3 - "$archive" $report_files <<'PY'
import os, sys, zipfile
names = sorted(os.path.basename(n) for n in zipfile.ZipFile(sys.argv[1]).namelist() if not n.endswith("/"))
sys.exit(0 if names == sorted(sys.argv[2:]) else f"the archive holds {names}")
PY
}
every_json_parses() {
  /usr/bin/python3 - "$unpacked" <<'PY'
import json, pathlib, sys
files = list(pathlib.Path(sys.argv[1]).rglob("*.json"))
for path in files:
    json.loads(path.read_text(encoding="utf-8"))
sys.exit(0 if len(files) == 2 else f"JSON files: {files}")
PY
}
# The manifest names each file with the size it has in the archive.
manifest_matches_the_files() {
  /usr/bin/python3 - "$unpacked" <<'PY'
import json, pathlib, sys
root = pathlib.Path(sys.argv[1])
files = {p.name: p.stat().st_size for p in root.rglob("*") if p.is_file()}
manifest = json.loads(next(root.rglob("manifest.json")).read_text(encoding="utf-8"))
listed = {a["name"]: a["byteCount"] for a in manifest["artifacts"]}
sys.exit(0 if manifest["schemaVersion"] == 1 and listed == files else f"manifest {listed} != files {files}")
PY
}
nowhere_in_archive() {  # nowhere_in_archive GREP-ARGUMENT...: no file of the archive matches
  ! grep -r -q "$@" "$unpacked"
}

session_start
# A line in the daemon's log, which the report's log tail takes: a URL with a secret query, the
# login name and the home directory.
echo "[VelunorHelper] feed $planted_url?access=$secret#frag for nobody in $session_home/.config" \
  >>"$session_root/log/velunor-helper.log"
mkdir -m 0700 "$exports"
chown nobody: "$exports"
click_tray_icon
require "the tray icon opens the panel" wait_until 10 panel_open
require "the daemon answers: the panel's controls work" wait_until 20 control_enabled cameraTile
click_control settingsButton
require "the panel's settings button opens the settings window" wait_until 10 window_shown settingsView
click_setting sidebarRow.general
require "the sidebar shows the general section" wait_until 10 section_shown general
check "the export button is there" setting_enabled exportDiagnosticsButton
check "no result yet" test "$(setting diagnosticsSaved visible)" = false
screenshot 01-general

click_setting exportDiagnosticsButton
require "Export Diagnostics… opens the save panel" wait_until 10 window_shown savePanel
check "the save panel opens over the settings window" inside_of savePanel settingsView
check "titled Export Velunor Diagnostics" test "$(report "window('savePanel')['title']")" = "Export Velunor Diagnostics"
# The save panel's name field holds Velunor-Diagnostics-<UTC date and time now>.zip.
proposes_archive_name() {
  /usr/bin/python3 -c '
import datetime, re, sys
match = re.fullmatch(r"Velunor-Diagnostics-(\d{8}-\d{6})\.zip", sys.argv[1])
at = match and datetime.datetime.strptime(match[1], "%Y%m%d-%H%M%S").replace(tzinfo=datetime.timezone.utc)
sys.exit(0 if at and abs(datetime.datetime.now(datetime.timezone.utc) - at).total_seconds() < 300 else 1)' \
    "$(control_in savePanel fileNameEdit text)"
}
require "it proposes Velunor-Diagnostics-<UTC date and time now>.zip" wait_until 10 proposes_archive_name
proposed=$(control_in savePanel fileNameEdit text)
require "the name field has the keyboard" wait_until 10 focus_in savePanel fileNameEdit
archive=$exports/$proposed
type_text "$archive"
require "the folder and the name are typed" wait_until 10 text_in_is savePanel fileNameEdit "$archive"
screenshot 02-save-panel
press Return
require "Export closes the save panel" wait_until 10 window_gone savePanel
require "the export ends with the saved line" wait_until 60 setting_shown diagnosticsSaved
check "which says the report is saved" \
  grep -Eqx 'Diagnostics report saved( with [0-9]+ unavailable sources?)?\.' <<<"$(setting diagnosticsSaved text)"
check "with Show in Finder beside it" setting_shown showInFinderButton
check "the export button works again" setting_enabled exportDiagnosticsButton
check "the keyboard is back in the settings window, on Export" wait_until 10 focus_in settingsView exportDiagnosticsButton
screenshot 03-saved

require "the archive is in the chosen folder" test -s "$archive"
check "unzip tests it without an error" unzip -tq "$archive" >/dev/null
require "unzip unpacks it" archive_unpacks
check "it holds the report's eleven files" archive_holds_the_report
check "every JSON file in it parses" every_json_parses
check "the manifest lists every file with its size" manifest_matches_the_files
check "the daemon's log is in it, with the planted URL" grep -r -q -F "$planted_url" "$unpacked"
check "but not the URL's secret query" nowhere_in_archive -F "$secret"
check "nor the login name nobody, as a word" nowhere_in_archive -w nobody
check "nor the user's home directory" nowhere_in_archive -F "$session_home"

check "SIGTERM: the application exits 0" test "$(stop_app_with TERM 10)" = 0
session_finish
