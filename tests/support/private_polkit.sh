#!/usr/bin/env bash
# Runs one command, as root, where pkexec answers for one chosen user without a password, in a
# private mount namespace that leaves nothing behind on the machine:
#
#   private_polkit.sh --allow USER [--] COMMAND [ARGS...]   pkexec grants USER at once
#   private_polkit.sh --deny USER [--] COMMAND [ARGS...]    pkexec refuses USER at once
#   private_polkit.sh --no-rule [--] COMMAND [ARGS...]      polkit's own defaults: administrator
#                                                           authentication, refused without an agent
#
# Inside the namespace:
#   - /run/dbus is a private tmpfs with a system bus of this script's own configuration (only root and
#     polkitd may own a name on it), at the standard address; DBUS_SYSTEM_BUS_ADDRESS names it too.
#   - polkitd (/usr/lib/polkit-1/polkitd) serves on that bus.
#   - /etc/polkit-1/rules.d and /usr/share/polkit-1/rules.d are private and hold at most one rule:
#     for the action org.freedesktop.policykit.exec and USER alone, YES (--allow) or NO (--deny).
#   - Where /run/dbus does not exist, /run is an overlay whose changes stay inside the namespace.
# Nothing is written to the machine's /etc or /run; a scratch directory exists in ${TMPDIR:-/tmp}
# only while the bus and polkitd start.
#
# The command runs as root in that namespace, and everything it starts sees the same bus, polkitd
# and rule: the session harness can run Xvfb, the stand-in host and the application inside it, and
# the application's installer then goes through pkexec as it would on a desktop. Drop to the user
# yourself (setpriv, runuser), and detach from any terminal (setsid) where no prompt may reach one:
# with --no-rule, pkexec asks for a password on the controlling terminal when there is one.
# For example, a session scenario with the application (run as nobody) allowed to install:
#
#   tests/support/private_polkit.sh --allow nobody -- bash tests/session/menu_panel.sh BUILD BUNDLE ROOT LABEL NAME
#
# Exit status: the command's (128 + N when a signal N ended it); 125 when the environment could not be
# made (why on standard error); 64 for a wrong invocation. SIGINT, SIGHUP and SIGTERM reach the command
# as SIGTERM. When the command ends, polkitd and the bus are stopped (each within 5 s); the mounts go
# with the namespace once the last process in it has ended.
set -euo pipefail

readonly polkitd=/usr/lib/polkit-1/polkitd

fail() {
  echo "private_polkit: $*" >&2
  exit 125
}

usage() {
  echo "usage: private_polkit.sh --allow USER|--deny USER|--no-rule [--] COMMAND [ARGS...]" >&2
  exit 64
}

# Waits up to SECONDS by the clock (a try may itself be slow on a busy machine) for COMMAND to
# succeed; gives up early when process PID has ended.
wait_for() {  # wait_for SECONDS PID COMMAND...
  local deadline=$((SECONDS + $1)) pid=$2
  shift 2
  until "$@" >/dev/null 2>&1; do
    kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# SIGTERM, up to 5 s, then SIGKILL; the process is this shell's child, so it is reaped here.
stop_child() {  # stop_child PID
  local deadline=$((SECONDS + 5))
  [[ -n $1 ]] || return 0
  kill -TERM "$1" 2>/dev/null || true
  while ((SECONDS < deadline)); do
    kill -0 "$1" 2>/dev/null || break
    # A zombie still answers kill -0 until it is reaped; ps tells it apart.
    [[ $(ps -o stat= -p "$1" 2>/dev/null) == Z* ]] && break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

if [[ ${1:-} != --inside ]]; then
  mode= user=
  case ${1:-} in
    --allow | --deny)
      [[ $# -ge 2 ]] || usage
      mode=${1#--} user=$2
      shift 2
      ;;
    --no-rule)
      mode=none
      shift
      ;;
    *) usage ;;
  esac
  [[ ${1:-} == -- ]] && shift
  [[ $# -ge 1 ]] || usage
  if [[ $mode != none ]]; then
    # The name goes into the rule's JavaScript: only what a Debian account name may hold.
    [[ $user =~ ^[a-z_][a-z0-9_-]*$ ]] || fail "not an account name: $user"
    getent passwd "$user" >/dev/null || fail "no such user: $user"
  fi
  [[ $(id -u) -eq 0 ]] || fail "needs root (a mount namespace, a system bus and polkitd)"
  for tool in unshare dbus-daemon gdbus pkexec "$polkitd"; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/deps.txt installs it)"
  done
  [[ -d /etc/polkit-1/rules.d ]] || fail "/etc/polkit-1/rules.d is missing: is polkitd installed?"
  exec unshare --mount --propagation private -- "$BASH" "$(readlink -f "$0")" --inside "$mode" "$user" "$@"
fi

mode=$2 user=$3
shift 3
bus_pid= polkit_pid= command_pid= work= setting_up=1

teardown() {
  local status=$?
  stop_child "$polkit_pid"
  stop_child "$bus_pid"
  # Only set while the scratch directory still exists on the machine's own disk.
  if [[ -n $work ]]; then
    umount -l "$work" 2>/dev/null || true
    rmdir "$work" 2>/dev/null || true
  fi
  # Any step of the set-up that failed is the environment's failure, not the command's.
  if [[ -n $setting_up && $status -ne 0 ]]; then exit 125; fi
}
trap teardown EXIT

work=$(mktemp -d "${TMPDIR:-/tmp}/private-polkit.XXXXXX")
mount -t tmpfs -o mode=0755,size=16m private-polkit "$work" || fail "cannot mount a tmpfs on $work"
mkdir -m 0755 "$work/bus" "$work/rules" "$work/vendor-rules"

if [[ ! -d /run/dbus ]]; then
  mkdir "$work/run-upper" "$work/run-work"
  mount -t overlay private-run -o "lowerdir=/run,upperdir=$work/run-upper,workdir=$work/run-work" /run ||
    fail "cannot lay an overlay over /run for /run/dbus"
  mkdir -m 0755 /run/dbus
fi
mount --bind "$work/bus" /run/dbus || fail "cannot mount over /run/dbus"

if [[ $mode != none ]]; then
  result=$([[ $mode == allow ]] && echo YES || echo NO)
  cat >"$work/rules/50-private-polkit.rules" <<RULE
polkit.addRule(function(action, subject) {
    if (action.id == "org.freedesktop.policykit.exec" && subject.user == "$user") return polkit.Result.$result;
});
RULE
  chmod 0644 "$work/rules/50-private-polkit.rules"
fi
mount --bind "$work/rules" /etc/polkit-1/rules.d
if [[ -d /usr/share/polkit-1/rules.d ]]; then mount --bind "$work/vendor-rules" /usr/share/polkit-1/rules.d; fi

# Every method call may be sent and every answer received; no one but root and polkitd owns a name,
# so no user process can pose as polkitd.
cat >"$work/bus.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
  <policy user="root">
    <allow own="*"/>
  </policy>
  <policy user="polkitd">
    <allow own="org.freedesktop.PolicyKit1"/>
  </policy>
</busconfig>
CONF
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket

dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile --print-address=3 \
  3>"$work/bus.address" </dev/null >/dev/null 2>"$work/bus.log" &
bus_pid=$!
wait_for 5 "$bus_pid" test -s "$work/bus.address" || fail "the system bus did not start: $(cat "$work/bus.log")"

"$polkitd" --no-debug </dev/null >"$work/polkitd.log" 2>&1 &
polkit_pid=$!
# gdbus waits up to its own limit; timeout bounds the connection as well.
timeout 15 gdbus wait --system --timeout 10 org.freedesktop.PolicyKit1 >/dev/null 2>&1 ||
  fail "polkitd did not come up on the bus: $(cat "$work/polkitd.log")"

# The daemons have read what they need from the scratch tmpfs; the mounts above keep the parts still
# in use, and the directory leaves the machine's disk now.
umount -l "$work"
rmdir "$work"
work= setting_up=


forwarded=0
forward() {
  forwarded=1
  kill -TERM "$command_pid" 2>/dev/null || true
}
trap forward INT HUP TERM
# An explicit standard input: a background job would otherwise get /dev/null.
"$@" <&0 &
command_pid=$!
while :; do
  forwarded=0
  wait "$command_pid" && status=0 || status=$?
  # A forwarded signal ends the wait early, while the command may still run.
  ((forwarded && status > 128)) || break
done
exit "$status"
