#!/usr/bin/env bash
# The programs an idle refresh and a camera-tile click run, counted on the stand-in host: its launchd
# logs every run of launchctl and console-user with the process that ran it. One look at launchd
# answers every camera label, in the application and in the daemon alike, and in the application
# the install status too: the system listing says whether the daemon's job is loaded and disabled,
# and only a loaded job is printed for the definition launchd runs it by.
source "$(dirname "$0")/session.sh" "$@"

launchd_log=$session_host/log/launchd.log
log_end() { wc -l <"$launchd_log"; }
# The host tools PID ran after line FROM of launchd's log, one a line ("launchctl print system").
runs_of() {  # runs_of PID FROM
  tail -n "+$(($2 + 1))" "$launchd_log" | sed -n "s/^.* \[launchd\] tool run by pid=$1 uid=[0-9]*: //p"
}
count_of() { runs_of "$1" "$2" | grep -c -x -e "$3"; }  # count_of PID FROM PATTERN: whole lines
# Waits until neither the application nor the daemon has run a tool for SECONDS (at most 40 s).
quiet_for() {  # quiet_for SECONDS
  local deadline=$(($(now_us) + 40000000)) last seen changed
  last=$(runs_of "\\($session_app_pid\\|$daemon_pid\\)" 0 | wc -l)
  changed=$(now_us)
  while (($(now_us) < deadline)); do
    sleep 0.25
    seen=$(runs_of "\\($session_app_pid\\|$daemon_pid\\)" 0 | wc -l)
    if [[ $seen != "$last" ]]; then
      last=$seen changed=$(now_us)
    elif (($(now_us) - changed >= $1 * 1000000)); then
      return 0
    fi
  done
  return 1
}
app_ran_since() { test -n "$(runs_of "$session_app_pid" "$1")"; }
show_runs() {  # show_runs WHO PID FROM
  echo "     $1 ran $(runs_of "$2" "$3" | wc -l):"
  runs_of "$2" "$3" | sort | uniq -c | sed 's/^/       /'
}

# What one look at launchd runs in the application: the listings, the daemon's job, the console user.
app_looked_once() {  # app_looked_once WHAT FROM
  check "$1 lists the system domain once" test "$(count_of "$session_app_pid" "$2" 'launchctl print system')" = 1
  check "and asks launchd about no camera label one by one" \
    test "$(count_of "$session_app_pid" "$2" 'launchctl print \(system\|gui/[0-9]*\)/com\.apple\..*')" = 0
  check "and prints the daemon's loaded job once" \
    test "$(count_of "$session_app_pid" "$2" "launchctl print system/${session_label//./\\.}")" = 1
  check "and reads what is disabled from the listing" \
    test "$(count_of "$session_app_pid" "$2" 'launchctl print-disabled .*')" = 0
  check "and asks for the console user at most once" test "$(count_of "$session_app_pid" "$2" 'console-user')" -le 1
  check "four runs in all" test "$(runs_of "$session_app_pid" "$2" | wc -l)" -le 4
}

session_start
daemon_pid=$("$session_host/bin/launchctl" print "system/$session_label" | sed -n 's/^\tpid = \([0-9]*\)$/\1/p')
require "the daemon runs" test -n "$daemon_pid"
require "launchd names who runs its tools" wait_until 30 app_ran_since 0

# An idle refresh: the scheduler's, after a quiet spell, with every answer of the last one expired.
require "the application settles after its start" quiet_for 3
from=$(log_end)
require "an idle refresh comes within its 30 s" wait_until 40 app_ran_since "$from"
require "and ends" quiet_for 3
show_runs "the idle refresh" "$session_app_pid" "$from"
app_looked_once "the idle refresh" "$from"
check "the daemon runs nothing for it" test "$(runs_of "$daemon_pid" "$from" | wc -l)" = 0

# A click on the camera tile, right after the opening's own refresh, long before the next idle one.
click_tray_icon
require "the panel opens" wait_until 10 panel_open
require "the camera tile can be used" wait_until 20 control_enabled cameraTile
require "the opening's refresh ends" quiet_for 3
from=$(log_end)
click_control cameraTile
require "camera tile: the probe gets no frame" wait_until 15 probe_gets_none
require "the action ends" wait_until 15 control_enabled cameraTile
require "and its work" quiet_for 3
show_runs "the application for the click" "$session_app_pid" "$from"
show_runs "the daemon for the click" "$daemon_pid" "$from"
app_looked_once "the click" "$from"
check "the daemon's look at the cameras lists the system domain once" \
  test "$(count_of "$daemon_pid" "$from" 'launchctl print system')" = 1
# The teardown hold ends the running camera daemons and waits for launchd to start them again: only
# those it ended are looked up one by one.
check "and looks up one by one only the daemons it restarts" test "$(runs_of "$daemon_pid" "$from" |
  grep -x 'launchctl print \(system\|gui/[0-9]*\)/com\.apple\..*' |
  grep -c -v -x 'launchctl print system/com\.apple\.\(appleh13camerad\|cameracaptured\|cmio\.uvcassistantextension\)')" = 0
check "and asks for the console user at most once" test "$(count_of "$daemon_pid" "$from" 'console-user')" -le 1

session_finish
