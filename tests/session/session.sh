# The application as a person uses it, end to end. Sourced by each scenario:
#
#   source "$(dirname "$0")/session.sh" "$@"     # BUILD BUNDLE ROOT LABEL NAME INSTALLER, from CMakeLists.txt
#   session_start                                # the whole desktop, the daemon and the application
#   check "what" command...                      # one check; session_finish counts them
#   ...
#   session_finish                               # "N passed, N failed", and the exit code
#
# session_start runs scripts/demo start with a fresh stand-in host, bundle place and desktop of its own
# under a private temporary directory: Xvfb with a tray host (trayer), the daemon installed through the
# installer, the application as the unprivileged user nobody with a home of its own and the desktop's
# Qt theme (qt6ct, whose palette desktop_palette switches while the application runs). The application
# writes where its windows and their named controls are to a report (VELUNOR_GEOMETRY_REPORT_FILE, see
# app/ui/kit/geometry_report.h), which the helpers below read through report.py to click them and to see
# what they show. Screenshots go to <build>/screenshots/e2e/<NAME>/.
#
# Later scenarios add a script beside this one and a velunor_add_session_test() line in CMakeLists.txt;
# what they need of the desktop (another window, a hotkey) goes into this file as a helper.
set -uo pipefail

session_build=$1 session_bundle=$2 session_root=$3 session_label=$4 session_name=$5 session_installer=$6
session_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

if [[ $(id -u) -ne 0 ]]; then
  # CI runs as root: there a skip would hide that the test never ran.
  if [[ -n ${CI:-} ]]; then echo "needs root, and CI runs as root: failed"; exit 1; fi
  echo "needs root (the daemon and its stand-in host): skipped"
  exit 77
fi

# What the scenario starts ends with it however it ends (see own_pid_namespace.sh); a scenario sets
# own_pid_namespace_wrapper to run in its namespace through a command of its own.
source "$session_repo/tests/support/own_pid_namespace.sh" "$@"

# What the caller's shell set for the demo (bench/README.md exports some of it) never reaches a
# scenario: session_demo and the scenarios set what they need.
for session_variable in $(compgen -e | grep '^VELUNOR_DEMO_'); do unset "$session_variable"; done

session_work=$(mktemp -d /tmp/velunor-session.XXXXXX)
chmod 0755 "$session_work"  # the application's user lives below it
# The application watches every process on the machine, so what a scenario starts for it to see (an
# application bundle's identifier) carries this run's own name, never one another run also starts.
session_run=${session_work##*.}
session_host=$session_work/host
session_desktop=$session_host/desktop
session_shots=$session_build/screenshots/e2e/$session_name
session_home=$session_desktop/home
session_report=$session_home/geometry.json  # written by the application, as nobody
session_standin=$session_build/standin/velunor-standin
session_passed=0
session_failed=0
coproc session_reader { exec /usr/bin/python3 "$session_repo/tests/session/report.py" --serve "$session_report" 2>/dev/null; }

# The demo's own screenshot is left out: it clicks the tray icon and presses Escape on a timer, which on
# a busy machine can leave the panel open for the scenario's first click to close.
session_demo() {
  VELUNOR_DEMO_HOST=$session_host VELUNOR_DEMO_APPS=$session_work/apps VELUNOR_DEMO_BUNDLE=$session_bundle \
    VELUNOR_DEMO_INSTALLER=$session_installer VELUNOR_DEMO_TRANSPORT_DIRECTORY=$session_root/run/velunor-xpc \
    VELUNOR_DEMO_APP_USER=nobody VELUNOR_DEMO_SCREENSHOT=off \
    VELUNOR_GEOMETRY_REPORT_FILE=$session_report QT_QPA_PLATFORMTHEME=qt6ct \
    VELUNOR_DEMO_SESSION_BUS=${session_bus:-} QT_LINUX_ACCESSIBILITY_ALWAYS_ON=${session_bus:+1} \
    env -u DISPLAY -u WAYLAND_DISPLAY -u SUDO_USER "$session_repo/scripts/demo" "$session_build" "$@"
}

session_cleanup() {
  end_other_processes
  rm -rf "$session_work" "$session_root"
}
trap session_cleanup EXIT


# Each check says how long it took, so that a run on a busy machine shows where its time went.
check() {  # check NAME COMMAND...: the command must succeed
  local name=$1 started
  shift
  started=$(now_us)
  if "$@"; then
    session_passed=$((session_passed + 1))
    echo "ok   $name$(took_since "$started")"
  else
    fail "$name$(took_since "$started")"
  fi
}
took_since() {  # took_since MICROSECONDS: " (N.N s)"
  local tenths=$((($(now_us) - $1) / 100000))
  echo " ($((tenths / 10)).$((tenths % 10)) s)"
}

fail() {  # fail SENTENCE: a failed step, said as it stands
  session_failed=$((session_failed + 1))
  echo "FAIL $1"
  save_application_state
}

# Each thread of the application: "tid name state wchan cpu-ticks", the state and the kernel's wait
# channel as /proc tells them, the ticks of user and system time spent so far.
application_threads() {  # application_threads PID
  local task stat fields
  for task in /proc/"$1"/task/*; do
    stat=$(<"$task/stat") || continue
    # "tid (name) state ... utime stime ...": the name may hold spaces and parentheses.
    fields=(${stat##*) })
    printf '%s %s %s %s %s\n' "${task##*/}" "$(<"$task/comm")" "${fields[0]}" "$(<"$task/wchan")" \
      "$((fields[11] + fields[12]))"
  done 2>/dev/null
}

# What the application was doing at the first failure, so that a slow one can be told from a stuck
# one: its threads twice a second apart (state, wait channel, CPU time; a thread stuck waiting spends
# none), their kernel stacks and, with gdb, their stacks; its last report and logs; the screen.
session_saved=
save_application_state() {
  [[ -z $session_saved ]] || return 0
  session_saved=$session_shots/failure
  local folder=$session_saved pid=${session_app_pid:-} task
  rm -rf "$folder"
  mkdir -p "$folder"
  cp "$session_report" "$folder/report.json" 2>/dev/null
  cp "$session_desktop/app.log" "$folder/app.log" 2>/dev/null
  cp "$session_work/demo.log" "$folder/demo.log" 2>/dev/null
  cp "$session_desktop"/{xvfb,trayer}.log "$folder/" 2>/dev/null
  tail -n 200 "$session_root/log/velunor-helper.log" >"$folder/daemon.log" 2>/dev/null
  [[ -n ${session_display:-} ]] && x import -window root "$folder/screen.png" 2>/dev/null
  if [[ -z $pid ]] || ! kill -0 "$pid" 2>/dev/null; then
    echo "the application does not run (pid ${pid:-none}, exit code $(cat "$session_desktop/app.exit" 2>/dev/null || echo none))" \
      >"$folder/threads.txt"
  else
    {
      echo "pid $pid, started $(ps -o etimes= -p "$pid" | tr -d ' ') s ago, load $(cut -d' ' -f1-3 /proc/loadavg)"
      echo "--- tid name state wchan cpu-ticks"
      application_threads "$pid"
      sleep 1
      echo "--- a second later"
      application_threads "$pid"
      for task in /proc/"$pid"/task/*; do
        echo "--- kernel stack of ${task##*/} ($(<"$task/comm"))"
        cat "$task/stack"
      done 2>/dev/null
    } >"$folder/threads.txt"
    if [[ -x /usr/bin/gdb ]]; then
      timeout 120 /usr/bin/gdb -p "$pid" -batch -ex 'thread apply all bt' </dev/null >"$folder/stacks.txt" 2>&1
    fi
  fi
  echo "     the application's threads, last report and logs: $folder"
}

# Microseconds since the epoch, read without starting a process.
now_us() { echo "${EPOCHREALTIME//[!0-9]/}"; }

# Waits up to SECONDS (whole ones) for COMMAND to succeed (real processes: no clock to fake here).
# The limit is by the clock: on a busy machine each try may itself take seconds.
wait_until() {  # wait_until SECONDS COMMAND...
  local deadline=$(($(now_us) + $1 * 1000000))
  shift
  until "$@" >/dev/null 2>&1; do
    (($(now_us) < deadline)) || return 1
    sleep 0.1
  done
}

session_finish() {
  echo "$session_name took ${SECONDS}s"
  echo "$session_passed passed, $session_failed failed"
  [[ $session_failed -eq 0 ]] && exit 0
  echo "--- application log"; cat "$session_desktop/app.log" 2>/dev/null
  echo "--- daemon log (last 60 lines)"; tail -n 60 "$session_root/log/velunor-helper.log" 2>/dev/null
  echo "--- geometry report"; cat "$session_report" 2>/dev/null
  echo "--- the application's threads at the first failure ($session_saved)"
  sed -n '1,/^--- kernel stack/p' "$session_saved/threads.txt" 2>/dev/null | sed '$d'
  exit 1
}

# Stops the scenario at once when a step everything after it needs did not happen.
require() {  # require NAME COMMAND...
  local before=$session_failed
  check "$@"
  [[ $session_failed -eq $before ]] || session_finish
}

# COMMAND, when given, runs once the desktop user's home exists and before the application starts
# (stored preferences, for example; the demo hands the home to that user afterwards).
session_start() {  # session_start [COMMAND...]
  rm -rf "$session_root" "$session_shots"
  mkdir -p "$session_shots"
  mkdir -m 0755 "$session_host"
  # The host first, which the demo then reuses: the desktop's palette is in the user's home before
  # the application starts, so that its theme watches it.
  if "$session_standin" start --host "$session_host" >"$session_work/demo.log" 2>&1; then
    mkdir -p "$session_home"
    desktop_palette light
    "${@:-true}"
    # What the scenario placed in the user's settings is the user's own, as the application would have made it.
    chown -R nobody: "$session_home/.config"
  fi
  local started
  started=$(now_us)
  if ! session_demo start >>"$session_work/demo.log" 2>&1; then
    cat "$session_work/demo.log"
    session_app_pid=$(cat "$session_desktop/app.pid" 2>/dev/null)
    fail "the demo brings the daemon and the application up"
    session_finish
  fi
  echo "     the demo started the desktop, the daemon and the application$(took_since "$started")"
  session_display=$(cat "$session_desktop/display")
  session_app_pid=$(cat "$session_desktop/app.pid")
  require "the application runs as nobody" test "$(ps -o user= -p "$session_app_pid")" = nobody
  # Up is what the application itself says: the tray host docks the icon's window before the
  # application's loop has drawn it, or reported where it is.
  require "the application is up: its report shows the tray icon" wait_until 30 tray_icon_reported
  require "the tray icon is embedded in the tray host" wait_until 10 tray_icon_embedded
}

x() { DISPLAY=$session_display "$@"; }

# The report names the tray icon with a place of some size on the screen.
tray_icon_reported() { test "$(report "r['trayIcon'][2] > 0 and r['trayIcon'][3] > 0")" = true; }

# How many of the application's icon windows the tray host's bar (trayer's "panel" window) holds.
tray_icons() {
  x xwininfo -root -tree | /usr/bin/python3 -c '
import sys
lines = sys.stdin.read().splitlines()
depth = lambda line: len(line) - len(line.lstrip())
icons = 0
for at, line in enumerate(lines):
    if "(\"panel\" \"trayer\")" not in line:
        continue
    for below in lines[at + 1:]:
        if below.strip() and depth(below) <= depth(line):
            break
        icons += "(\"Velunor\" \"Velunor\")" in below
print(icons)'
}
tray_icon_embedded() { test "$(tray_icons)" -gt 0; }

# A value from the report: a Python expression over r (the report), window(KEY) and
# control(WINDOW, PATH); see report.py. One reader answers them all, as starting Python takes
# seconds on a busy machine; a pipeline's subshell, which cannot reach it, starts one of its own.
report() {  # report EXPRESSION
  local answer
  if ! { true >&"${session_reader[1]}"; } 2>/dev/null; then
    /usr/bin/python3 "$session_repo/tests/session/report.py" "$session_report" "$1" 2>/dev/null
    return
  fi
  printf '%s\n' "${1//$'\n'/ }" >&"${session_reader[1]}" || return 1
  IFS= read -r -d '' answer <&"${session_reader[0]}" || return 1
  [[ $answer == 0* ]] || return 1
  printf '%s\n' "${answer:1}"
}
# A control's field: visible, enabled, rect, text or checked. PATH is the control's object name, or
# the end of its path ("toggleMicrophone/recorder").
control_in() { report "control('$1', '$2')['$3']"; }  # control_in WINDOW PATH FIELD
control() { control_in menuPanel "$1" "$2"; }         # control PATH FIELD: in the menu panel
setting() { control_in settingsView "$1" "$2"; }      # setting PATH FIELD: in the settings window

window_shown() { test "$(report "window('$1')['visible']")" = true; }  # window_shown KEY
window_gone() { ! window_shown "$1"; }
panel_open() { window_shown menuPanel; }
panel_closed() { test "$(report "window('menuPanel')['visible']")" = false; }
control_enabled() { test "$(control "$1" enabled)" = true; }
control_shown() { test "$(control "$1" visible)" = true; }
control_hidden() { test "$(control "$1" visible)" = false; }
# The diagnostics block's transition has ended: the panel gives it its whole height.
diagnostics_at_rest() {
  test "$(report "control('menuPanel', 'diagnosticsReveal')['rect'][3] == control('menuPanel', 'diagnosticsBlock')['rect'][3]")" = true
}
# Read each time it is called, so that wait_until waits for the text.
control_text_is() { test "$(control "$1" text)" = "$2"; }  # control_text_is PATH TEXT
setting_shown() { test "$(setting "$1" visible)" = true; }
setting_hidden() { test "$(setting "$1" visible)" = false; }
setting_enabled() { test "$(setting "$1" enabled)" = true; }
setting_text_is() { test "$(setting "$1" text)" = "$2"; }  # setting_text_is PATH TEXT
setting_checked() { test "$(setting "$1" checked)" = true; }
text_in_is() { test "$(control_in "$1" "$2" text)" = "$3"; }  # text_in_is WINDOW PATH TEXT
checked_in() { test "$(control_in "$1" "$2" checked)" = true; }  # checked_in WINDOW PATH
message_is() { test "$(report "r['message']")" = "$1"; }
icon_is() { test "$(report "r['symbol']")" = "$1"; }
appearance_is() { test "$(report "r['appearance']")" = "$1"; }
# The settings window shows the page of a section: "protection", "hotkeys", ...
section_shown() { setting_shown "settingsPage.$1"; }
# A window has the keyboard focus, on the control at PATH when one is given.
focus_in() {  # focus_in WINDOW [PATH]
  test "$(report "window('$1')['active']")" = true || return 1
  local ends="(^|/)${2:-}\$"
  [[ -z ${2:-} || $(report "window('$1')['focus']") =~ $ends ]]
}

click_at() {  # click_at X Y
  # A --sync move waits for the pointer to move, which it never does when it is already there.
  if [[ $(x xdotool getmouselocation) == "x:$1 y:$2 "* ]]; then
    x xdotool click 1
  else
    x timeout 10 xdotool mousemove --sync "$1" "$2" click 1
  fi
}
# A click on what the report calls WHAT, in the middle of its place. A click that finds nothing to
# click fails the scenario there, saying what it looked for: every step after it needs the click.
click_rect() {  # click_rect WHAT "X Y W H"
  if [[ -z $2 ]]; then
    fail "a click found nothing: no $1 in the application's report"
    session_finish
  fi
  set -- $2
  click_at $(($1 + $3 / 2)) $(($2 + $4 / 2))
}
click_tray_icon() { click_rect trayIcon "$(report "' '.join(str(v) for v in r['trayIcon'])")"; }
click_in() {  # click_in WINDOW PATH: the middle of the control
  click_rect "$2 of $1" "$(report "' '.join(str(v) for v in control('$1', '$2')['rect'])")"
}
click_control() { click_in menuPanel "$1"; }  # click_control PATH: in the menu panel
click_setting() { click_in settingsView "$1"; }  # click_setting PATH: in the settings window
press() { x xdotool key "$@"; }  # press KEY...: e.g. press ctrl+q
# Where the keyboard focus is, as the report names it: the active window and its focused control.
focus_now() { report "[(k, w['focus']) for k, w in r['windows'].items() if w['active']]"; }
focus_moved_from() { [[ $(focus_now) != "$1" ]]; }  # focus_moved_from FOCUS
# Tab until CHECK holds, at most 12 times. Each Tab moves the focus, and the report names where to
# once it has: CHECK is asked then, once, instead of for a while after each Tab.
tab_until() {  # tab_until CHECK...
  local tabs before
  for ((tabs = 0; tabs < 12; tabs++)); do
    before=$(focus_now)
    press Tab
    wait_until 2 focus_moved_from "$before"
    "$@" && return 0
  done
  return 1
}
type_text() { x xdotool type --delay 20 "$1"; }  # type_text TEXT: into the focused control

# How a control looks on the screen, kept under NAME; a control with the keyboard's focus ring looks
# other than it did unfocused (a person sees where the keyboard is).
control_crop() { report "'%dx%d%+d%+d' % (lambda x, y, w, h: (w, h, x, y))(*control('$1', '$2')['rect'])"; }
keep_look() {  # keep_look NAME WINDOW PATH
  local crop
  crop=$(control_crop "$2" "$3") && x import -window root -crop "$crop" +repage "$session_work/look-$1.png"
}
looks_other_than() {  # looks_other_than NAME WINDOW PATH: other than kept under NAME, the same size
  local crop status=0
  crop=$(control_crop "$2" "$3") && x import -window root -crop "$crop" +repage "$session_work/look-now.png" || return 1
  /usr/bin/compare -metric AE "$session_work/look-$1.png" "$session_work/look-now.png" null: 2>/dev/null || status=$?
  [[ $status == 1 ]]
}

# The whole screen, then each of the application's windows that is shown, with a margin around it. Not
# the tray icon's: once the tray host embeds it, Qt takes the host's bar for its frame. Once the
# application has ended, its last report shows none.
screenshot() {  # screenshot NAME
  local started
  started=$(now_us)
  x import -window root "$session_shots/$1.png" 2>/dev/null || return 1
  local window rect shown="w['visible'] and k != 'QSystemTrayIconSys'"
  app_running || shown=False
  for window in $(report "' '.join(k for k, w in r['windows'].items() if $shown)"); do
    rect=$(report "'%dx%d%+d%+d' % (lambda x, y, w, h: (w + 32, h + 32, x - 16, y - 16))(*window('$window')['rect'])") || continue
    # ImageMagick's own convert, whatever else PATH puts first.
    /usr/bin/convert "$session_shots/$1.png" -crop "$rect" +repage "$session_shots/$1-$window.png" 2>/dev/null
  done
  echo "     screenshot $session_shots/$1.png$(took_since "$started")"
}

# Where a window is: a child window centred over its parent, or at least inside it; a window in the
# middle of the screen.
inside_of() {  # inside_of CHILD PARENT
  test "$(report "(lambda c, p: p[0] <= c[0] and c[0] + c[2] <= p[0] + p[2] and p[1] <= c[1] and c[1] + c[3] <= p[1] + p[3])(window('$1')['rect'], window('$2')['rect'])")" = true
}
centred_over() {  # centred_over CHILD PARENT
  test "$(report "(lambda c, p: abs(c[0] + c[2] / 2 - p[0] - p[2] / 2) <= 2 and abs(c[1] + c[3] / 2 - p[1] - p[3] / 2) <= 2)(window('$1')['rect'], window('$2')['rect'])")" = true
}
centred_on_screen() {  # centred_on_screen WINDOW
  local size
  size=$(x xdotool getdisplaygeometry) || return 1
  set -- "$1" $size
  test "$(report "(lambda w: abs(w[0] + w[2] / 2 - $2 / 2) <= 2 and abs(w[1] + w[3] / 2 - $3 / 2) <= 2)(window('$1')['rect'])")" = true
}
# The screen at a window's inner top-left corner is drawn dark or light: what a person sees, not what
# the application says.
window_drawn() {  # window_drawn WINDOW dark|light
  local rect pixel
  rect=$(report "' '.join(str(v) for v in window('$1')['rect'])") || return 1
  set -- "$2" $rect
  # "0,0: (R,G,B)  #RRGGBB  NAME": the name is srgb(...) for a colour but a grey's own (grey99) for a grey.
  pixel=$(x import -window root -crop "1x1+$(($2 + 6))+$(($3 + 6))" -depth 8 txt:- 2>/dev/null | grep -o ': ([0-9,]*)') || return 1
  /usr/bin/python3 -c 'import sys; r, g, b = map(int, sys.argv[1].strip(": ()").split(",")[:3]); dark = 0.299 * r + 0.587 * g + 0.114 * b < 128; sys.exit(0 if dark == (sys.argv[2] == "dark") else 1)' "$pixel" "$1"
}

# The desktop's Qt palette, light or dark, as a user sets it with qt6ct; the theme of the running
# application reads it again a few seconds after the change.
desktop_palette() {  # desktop_palette light|dark
  local folder=$session_home/.config/qt6ct scheme=
  [[ $1 == dark ]] && scheme=/usr/share/qt6ct/colors/darker.conf
  mkdir -p "$folder"
  printf '[Appearance]\ncustom_palette=%s\ncolor_scheme_path=%s\nstyle=Fusion\nstandard_dialogs=default\n' \
    "$([[ -n $scheme ]] && echo true || echo false)" "$scheme" >"$folder/qt6ct.conf.new"
  mv "$folder/qt6ct.conf.new" "$folder/qt6ct.conf"
  chown -R nobody: "$session_home/.config" 2>/dev/null || true
}

# Runs a program as the desktop user, in the background, and prints its pid; it ends with the run
# if the scenario did not end it.
run_as_desktop_user() {  # run_as_desktop_user PROGRAM ARGUMENT...
  setpriv --reuid=nobody --regid="$(id -g nobody)" --init-groups env -i PATH=/usr/bin:/bin HOME="$session_home" \
    "$@" </dev/null >/dev/null 2>&1 &
  echo $!
}

# The stand-in host's camera: a frame can be captured now.
probe_gets_frames() { "$session_standin" probe --host "$session_host" --timeout-ms 1000 >/dev/null; }
probe_gets_none() { ! probe_gets_frames; }
# The processes of the camera daemons in the stand-in's capture chain, as ps states: "T" for a
# stopped one, none for a daemon that does not run.
camera_daemon_states() {
  local label pid
  while read -r label; do
    pid=$("$session_host/bin/launchctl" print "system/$label" 2>/dev/null | sed -n 's/^\tpid = \([0-9]*\)$/\1/p')
    [[ -n $pid ]] && ps -o stat= -p "$pid" | cut -c1
  done <"$session_host/frames/chain"
}
camera_daemons_stopped() {  # every one that runs (held)
  local states
  states=$(camera_daemon_states)
  [[ -n $states && -z ${states//[T$'\n']/} ]]
}
camera_daemons_running() {  # none stopped
  local states
  states=$(camera_daemon_states)
  [[ -n $states && $states != *T* ]]
}
inputs_muted() {  # inputs_muted true|false: every settable input of the device table
  "$session_standin" audio list --json --host "$session_host" |
    /usr/bin/python3 -c 'import json,sys; d=json.load(sys.stdin)["devices"]; want=sys.argv[1]=="true"; sys.exit(0 if all(x["muted"]==want for x in d if x["inputChannels"]>0 and x["settable"]) else 1)' "$1"
}

# An application bundle for the desktop user to start: its executable is a copy of sleep, so it runs
# for as many seconds as it is given.
fake_application_bundle() {  # fake_application_bundle BUNDLE EXECUTABLE-NAME IDENTIFIER NAME
  mkdir -p "$1/Contents/MacOS"
  cp /bin/sleep "$1/Contents/MacOS/$2"
  cat >"$1/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>$2</string>
	<key>CFBundleIdentifier</key>
	<string>$3</string>
	<key>CFBundleName</key>
	<string>$4</string>
</dict>
</plist>
PLIST
  chmod -R a+rX "$1"
  chmod a+rx "$(dirname "$1")"
}

# Starts the application once more as the desktop user, in the running copy's environment (what a
# launcher in the same session gives it), in the background; its exit code goes to again.exit.
start_application_again() {
  local environment=() program
  mapfile -d '' environment <"/proc/$session_app_pid/environ" || return 1
  program=$(readlink "/proc/$session_app_pid/exe") || return 1
  rm -f "$session_work/again.exit"
  (
    setpriv --reuid=nobody --regid="$(id -g nobody)" --init-groups env -i "${environment[@]}" "$program" \
      </dev/null >"$session_work/again.log" 2>&1 &
    echo $! >>"$session_work/desktop-user.pids"
    wait $!
    echo $? >"$session_work/again.exit"
  ) &
}
started_again_exited_with() { test -s "$session_work/again.exit" && test "$(cat "$session_work/again.exit")" = "$1"; }

app_running() { kill -0 "$session_app_pid" 2>/dev/null; }
app_ended() { ! app_running && test -s "$session_desktop/app.exit"; }
# Sends SIGNAL to the application, waits up to SECONDS for it to end and prints its exit code.
stop_app_with() {  # stop_app_with SIGNAL SECONDS
  kill -s "$1" "$session_app_pid" || return 1
  wait_until "$2" app_ended || return 1
  cat "$session_desktop/app.exit"
}

# --- A screen reader's view: the accessibility bus (AT-SPI)
#
# accessibility_start, before session_start: a session bus of the desktop user's own (dbus-launch) with
# the accessibility bus launched on it; session_start then starts the application on that bus with its
# accessibility bridge always on, and reader drives it through AT-SPI as a screen reader does
# (screen_reader.py). Both buses are this run's own and end with it.
session_bus=
as_desktop_user() {  # as_desktop_user COMMAND...: in the foreground, on the run's session bus
  setpriv --reuid=nobody --regid="$(id -g nobody)" --init-groups env -i PATH=/usr/bin:/bin HOME="$session_work" \
    ${session_bus:+DBUS_SESSION_BUS_ADDRESS=$session_bus} "$@"
}
accessibility_start() {
  local launched
  launched=$(as_desktop_user dbus-launch </dev/null) || { echo "FAIL dbus-launch"; exit 1; }
  session_bus=$(sed -n 's/^DBUS_SESSION_BUS_ADDRESS=//p' <<<"$launched")
  as_desktop_user /usr/libexec/at-spi-bus-launcher --launch-immediately </dev/null >"$session_work/at-spi.log" 2>&1 &
  require "the accessibility bus is up" wait_until 15 as_desktop_user dbus-send --session --print-reply \
    --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress
}
reader() {  # reader COMMAND ARGUMENT...: see screen_reader.py
  as_desktop_user /usr/bin/python3 "$session_repo/tests/session/screen_reader.py" "$@"
}
# What a screen reader hears while COMMAND runs (a key, a click): the reader listens first.
heard_while() {  # heard_while focus|alert NAME COMMAND...
  local heard=$session_work/heard.$RANDOM listener status=0
  reader listen "$1" "$2" >"$heard" 2>&1 &
  listener=$!
  echo "$listener" >>"$session_work/desktop-user.pids"
  shift 2
  if wait_until 15 grep -qx listening "$heard"; then "$@"; fi
  wait "$listener" || status=$?
  ((status == 0)) || cat "$heard"
  return $status
}

# ctest ends a scenario that outlives its TIMEOUT (CMakeLists.txt) with SIGKILL, which tells nothing
# of where it stood. So the scenario keeps a shorter limit of its own: at that limit a watcher says so,
# keeps the application's state and ends the scenario. Started last, so that it knows every helper
# above.
session_time_limit=${VELUNOR_SESSION_TIME_LIMIT:-270}
session_watch() {
  mkfifo "$session_work/watch" || return
  # Nothing is ever written to the FIFO: the read ends at the time limit, or with this watcher.
  read -r -t "$session_time_limit" <>"$session_work/watch" && return
  # What session_start learnt after this watcher began.
  session_app_pid=$(cat "$session_desktop/app.pid" 2>/dev/null)
  session_display=$(cat "$session_desktop/display" 2>/dev/null)
  fail "the scenario did not end within ${session_time_limit}s"
  # The scenario's shell takes the signal once its current step has ended, which ending every other
  # process of the run makes now.
  kill -TERM $$
  end_other_processes
}
session_watch </dev/null &
