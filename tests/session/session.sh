# The application as a person uses it, end to end. Sourced by each scenario:
#
#   source "$(dirname "$0")/session.sh" "$@"     # BUILD BUNDLE ROOT LABEL NAME, from CMakeLists.txt
#   session_start                                # the whole desktop, the daemon and the application
#   check "what" command...                      # one check; session_finish counts them
#   ...
#   session_finish                               # "N passed, N failed", and the exit code
#
# session_start runs scripts/demo start with a fresh stand-in host, bundle place and desktop of its own
# under a private temporary directory: Xvfb with a tray host (trayer), the daemon installed through the
# installer, the application as the unprivileged user nobody with a home of its own. The application
# writes where its panel and controls are to a report (VELUNOR_PANEL_GEOMETRY_FILE), which the helpers
# below read to click them. Screenshots go to <build>/screenshots/e2e/<NAME>/.
#
# Later scenarios add a script beside this one and a velunor_add_session_test() line in CMakeLists.txt;
# what they need of the desktop (another window, a hotkey) goes into this file as a helper.
set -uo pipefail

session_build=$1 session_bundle=$2 session_root=$3 session_label=$4 session_name=$5
session_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

if [[ $(id -u) -ne 0 ]]; then
  # CI runs as root: there a skip would hide that the test never ran.
  if [[ -n ${CI:-} ]]; then echo "needs root, and CI runs as root: failed"; exit 1; fi
  echo "needs root (the daemon and its stand-in host): skipped"
  exit 77
fi

session_work=$(mktemp -d /tmp/velunor-session.XXXXXX)
chmod 0755 "$session_work"  # the application's user lives below it
session_host=$session_work/host
session_desktop=$session_host/desktop
session_shots=$session_build/screenshots/e2e/$session_name
session_report=$session_desktop/home/panel.json  # written by the application, as nobody
session_standin=$session_build/standin/velunor-standin
session_passed=0
session_failed=0

session_demo() {
  VELUNOR_DEMO_HOST=$session_host VELUNOR_DEMO_APPS=$session_work/apps VELUNOR_DEMO_BUNDLE=$session_bundle \
    VELUNOR_DEMO_LEGACY_ROOT=$session_root/legacy VELUNOR_DEMO_APP_USER=nobody \
    VELUNOR_PANEL_GEOMETRY_FILE=$session_report \
    env -u DISPLAY -u WAYLAND_DISPLAY -u SUDO_USER "$session_repo/scripts/demo" "$session_build" "$@"
}

session_cleanup() {
  session_demo stop >/dev/null 2>&1
  rm -rf "$session_work" "$session_root"
}
trap session_cleanup EXIT

check() {  # check NAME COMMAND...: the command must succeed
  local name=$1
  shift
  if "$@"; then
    session_passed=$((session_passed + 1))
    echo "ok   $name"
  else
    session_failed=$((session_failed + 1))
    echo "FAIL $name"
  fi
}

# Waits up to SECONDS for COMMAND to succeed (real processes: no clock to fake here).
wait_until() {  # wait_until SECONDS COMMAND...
  local limit=$1 tries
  shift
  for ((tries = 0; tries < limit * 10; tries++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

session_finish() {
  echo "$session_passed passed, $session_failed failed"
  [[ $session_failed -eq 0 ]] && exit 0
  echo "--- application log"; cat "$session_desktop/app.log" 2>/dev/null
  echo "--- panel report"; cat "$session_report" 2>/dev/null
  exit 1
}

# Stops the scenario at once when a step everything after it needs did not happen.
require() {  # require NAME COMMAND...
  local before=$session_failed
  check "$@"
  [[ $session_failed -eq $before ]] || session_finish
}

session_start() {
  rm -rf "$session_root" "$session_shots"
  mkdir -p "$session_shots"
  mkdir -m 0755 "$session_host"
  if ! session_demo start >"$session_work/demo.log" 2>&1; then
    cat "$session_work/demo.log"
    session_failed=$((session_failed + 1))
    echo "FAIL the demo brings the daemon and the application up"
    session_finish
  fi
  session_display=$(cat "$session_desktop/display")
  session_app_pid=$(cat "$session_desktop/app.pid")
  require "the application runs as nobody" test "$(ps -o user= -p "$session_app_pid")" = nobody
  require "the tray icon is embedded in the tray host" wait_until 15 tray_icon_embedded
}

x() { DISPLAY=$session_display "$@"; }

# The tray host's bar (trayer's "panel" window) holds the application's icon window.
tray_icon_embedded() {
  x xwininfo -root -tree | python3 -c '
import sys
lines = sys.stdin.read().splitlines()
depth = lambda line: len(line) - len(line.lstrip())
for at, line in enumerate(lines):
    if "(\"panel\" \"trayer\")" not in line:
        continue
    for below in lines[at + 1:]:
        if below.strip() and depth(below) <= depth(line):
            break
        if "(\"Velunor\" \"Velunor\")" in below:
            sys.exit(0)
sys.exit(1)'
}

# A value from the panel's report: a Python expression over r (the report as parsed JSON).
panel() {  # panel EXPRESSION
  python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); v=eval(sys.argv[2], {}, {"r": r}); print(json.dumps(v) if isinstance(v, (dict, list, bool)) else v)' \
    "$session_report" "$1" 2>/dev/null
}
control() { panel "r['controls']['$1']['$2']"; }  # control NAME visible|enabled|rect

panel_open() { test "$(panel "r['visible']")" = true; }
panel_closed() { test "$(panel "r['visible']")" = false; }
control_enabled() { test "$(control "$1" enabled)" = true; }
control_shown() { test "$(control "$1" visible)" = true; }
message_is() { test "$(panel "r['message']")" = "$1"; }
icon_is() { test "$(panel "r['symbol']")" = "$1"; }

click_at() {  # click_at X Y
  x xdotool mousemove --sync "$1" "$2" click 1
}
click_tray_icon() {
  local rect
  rect=$(panel "' '.join(str(v) for v in r['trayIcon'])") || return 1
  set -- $rect
  click_at $(($1 + $3 / 2)) $(($2 + $4 / 2))
}
click_control() {  # click_control NAME: the middle of the control
  local rect
  rect=$(panel "' '.join(str(v) for v in r['controls']['$1']['rect'])") || return 1
  set -- $rect
  click_at $(($1 + $3 / 2)) $(($2 + $4 / 2))
}
press() { x xdotool key "$@"; }  # press KEY...: e.g. press ctrl+q

# The whole screen, and the panel alone when it is open.
screenshot() {  # screenshot NAME
  x import -window root "$session_shots/$1.png" 2>/dev/null || return 1
  if panel_open; then
    local rect
    rect=$(panel "'%dx%d+%d+%d' % (r['window'][2] + 32, r['window'][3] + 32, r['window'][0] - 16, r['window'][1] - 16)")
    # ImageMagick's own convert, whatever else PATH puts first.
    /usr/bin/convert "$session_shots/$1.png" -crop "$rect" +repage "$session_shots/$1-panel.png" 2>/dev/null
  fi
  echo "     screenshot $session_shots/$1.png"
}

# The stand-in host's camera: a frame can be captured now.
probe_gets_frames() { "$session_standin" probe --host "$session_host" --timeout-ms 1000 >/dev/null; }
probe_gets_none() { ! probe_gets_frames; }
inputs_muted() {  # inputs_muted true|false: every settable input of the device table
  "$session_standin" audio list --json --host "$session_host" |
    python3 -c 'import json,sys; d=json.load(sys.stdin)["devices"]; want=sys.argv[1]=="true"; sys.exit(0 if all(x["muted"]==want for x in d if x["inputChannels"]>0 and x["settable"]) else 1)' "$1"
}

app_running() { kill -0 "$session_app_pid" 2>/dev/null; }
app_ended() { ! app_running && test -s "$session_desktop/app.exit"; }
# Sends SIGNAL to the application, waits up to SECONDS for it to end and prints its exit code.
stop_app_with() {  # stop_app_with SIGNAL SECONDS
  kill -s "$1" "$session_app_pid" || return 1
  wait_until "$2" app_ended || return 1
  cat "$session_desktop/app.exit"
}
