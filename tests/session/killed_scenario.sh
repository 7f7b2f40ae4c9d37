#!/usr/bin/env bash
# A scenario ended from outside leaves nothing of its run running: one whose shell is SIGKILLed once its
# demo has brought up the desktop, the stand-in host, the daemon and the application (as ctest's kill at
# its limit, an OOM kill or a person would end it) leaves no process of its run, and the next scenario
# of the same build then comes up and passes.
#
# The two runs are this script again, with a part of its own as a seventh argument: "until-killed"
# starts the session, names its work folder and waits; "next" starts it and uses the panel.
source "$(dirname "$0")/session.sh" "$@"

case ${7:-} in
  until-killed)
    session_start
    echo "up: $session_work"
    sleep infinity
    ;;
  next)
    session_start
    click_tray_icon
    require "the tray icon opens the panel" wait_until 10 panel_open
    check "the daemon answers: the camera tile can be used" wait_until 20 control_enabled cameraTile
    session_finish
    ;;
esac

killed_log=$session_work/until-killed.log
next_log=$session_work/next.log
run_part() {  # run_part PART: this script as a scenario of the same build, named after its part
  exec bash "$0" "$session_build" "$session_bundle" "$session_root" "$session_label" "$session_name.$1" \
    "$session_installer" "$1"
}

# Every process, of any namespace this one sees, whose command line, environment, executable, working
# directory or open files name FOLDER: the processes of the run that works there, wherever they went
# (a daemon, a setsid one, one that another user runs). "pid name", one a line.
processes_of_run() {  # processes_of_run FOLDER
  /usr/bin/python3 - "$1" <<'PY'
import os, sys
folder = sys.argv[1].encode()
for pid in filter(str.isdigit, os.listdir("/proc")):
    if int(pid) == os.getpid():
        continue
    base = "/proc/" + pid
    named = []
    for item in ("cmdline", "environ"):
        try:
            with open(base + "/" + item, "rb") as file:
                named.append(file.read())
        except OSError:
            pass
    links = ["exe", "cwd"]
    try:
        links += ["fd/" + fd for fd in os.listdir(base + "/fd")]
    except OSError:
        pass
    for link in links:
        try:
            named.append(os.fsencode(os.readlink(base + "/" + link)))
        except OSError:
            pass
    if any(folder in text for text in named):
        try:
            with open(base + "/comm") as file:
                print(pid, file.read().strip())
        except OSError:
            pass
PY
}
none_of_run() { [[ -z $(processes_of_run "$1") ]]; }  # none_of_run FOLDER
up_or_ended() { grep -q '^up: ' "$killed_log" || ! kill -0 "$killed" 2>/dev/null; }
# The run's processes include each of these, by name.
run_has() {  # run_has FOLDER NAME...
  local found name
  found=" $(processes_of_run "$1" | cut -d' ' -f2 | tr '\n' ' ')"
  shift
  for name; do [[ $found == *" $name "* ]] || return 1; done
}

run_part until-killed >"$killed_log" 2>&1 &
killed=$!
wait_until 200 up_or_ended
killed_work=$(sed -n 's/^up: //p' "$killed_log")
if [[ -z $killed_work ]]; then
  sed 's/^/     | /' "$killed_log"
  fail "the scenario to be killed brings the desktop, the daemon and the application up"
  session_finish
fi
check "its run's processes are found: the stand-in's launchd, the daemon, Xvfb, trayer and the application" \
  run_has "$killed_work" launchd "${session_label:0:15}" Xvfb trayer Velunor
kill -KILL "$killed"
wait "$killed" 2>/dev/null
wait_until 10 none_of_run "$killed_work"
left=$(processes_of_run "$killed_work")
check "SIGKILL of its shell leaves no process of its run${left:+; left: ${left//$'\n'/, }}" test -z "$left"
rm -rf "$killed_work"

next_passes() {
  (run_part next) >"$next_log" 2>&1 && return 0
  sed 's/^/     | /' "$next_log"
  return 1
}
check "the next scenario of the same build passes" next_passes

session_finish
