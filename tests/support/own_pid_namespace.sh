# Sourced first by a test script that starts daemons, desktops or other long-lived processes, with the
# script's arguments:
#
#   own_pid_namespace_wrapper=(COMMAND...)   # optional: runs the script in turn, inside the namespace
#   source tests/support/own_pid_namespace.sh "$@"
#
# What the test starts then ends with it however it ends: its own end, ctest's SIGKILL at its TIMEOUT,
# a Ctrl+C, an OOM kill. The script runs again in a pid namespace of its own, whose end the kernel
# enforces on every process left in it, daemons and setsid ones included: the namespace ends with its
# first process, the script's shell (or the wrapper), and unshare, which the caller started, takes that
# process along when it dies itself (--kill-child). The namespace has its own /proc, so ps and pgrep
# there see the run's processes only. The script must run as root; SIGHUP, SIGINT and SIGTERM end it
# through its EXIT trap (the first process of a namespace would otherwise ignore them).

# This run's own namespace: its first process was started as a test's.
in_own_namespace() { grep -qxz VELUNOR_OWN_PID_NAMESPACE=own /proc/1/environ 2>/dev/null; }
if [[ ${VELUNOR_OWN_PID_NAMESPACE:-} != own ]] || ! in_own_namespace; then
  VELUNOR_OWN_PID_NAMESPACE=own exec unshare --pid --fork --mount-proc --kill-child=SIGKILL -- \
    ${own_pid_namespace_wrapper[@]+"${own_pid_namespace_wrapper[@]}"} bash "$0" "$@"
fi
unset VELUNOR_OWN_PID_NAMESPACE  # a test that this one starts makes a namespace of its own

# Ends every other process of the run but the namespace's first (which ends once the script's shell
# does), and waits, at most 10 s, until none runs any more: a zombie has let go of its files.
end_other_processes() {
  in_own_namespace || return 0
  local deadline=$((SECONDS + 10)) stat line pid left=1
  disown -a  # their ends are no news
  while ((left && SECONDS < deadline)); do
    left=0
    for stat in /proc/[0-9]*/stat; do
      pid=${stat#/proc/} && pid=${pid%/stat}
      ((pid == 1 || pid == $$ || pid == BASHPID)) && continue
      read -r line 2>/dev/null <"$stat" || continue
      # "pid (name) state ...": the name may hold spaces and parentheses.
      line=${line##*) }
      [[ ${line:0:1} == Z ]] && continue
      kill -KILL "$pid" 2>/dev/null
      left=1
    done
    ((left)) && sleep 0.05
  done
}

trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
