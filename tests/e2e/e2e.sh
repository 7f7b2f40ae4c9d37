#!/usr/bin/env bash
# velunorctl against the installed daemon under a fresh stand-in host: every command, the camera
# probe and the audio table follow, and the failure paths exit as documented.
set -uo pipefail
build=$1 bundle=$2 root=$3 label=$4 installer=$5
repo=$(cd "$(dirname "$0")/../.." && pwd)
if [[ $(id -u) -ne 0 ]]; then
  # CI runs as root: there a skip would hide that the test never ran.
  if [[ -n ${CI:-} ]]; then echo "needs root, and CI runs as root: failed"; exit 1; fi
  echo "needs root: skipped"; exit 77
fi
# The stand-in host and the daemon end with the test however it ends.
source "$repo/tests/support/own_pid_namespace.sh" "$@"

host=$(mktemp -d /tmp/velunor-e2e-host.XXXXXX)
apps=$(mktemp -d /tmp/velunor-e2e-apps.XXXXXX)
standin=$build/standin/velunor-standin
ctl=$apps/Velunor.app/Contents/Resources/velunorctl
# This build's installer, whose places (earlier installations included) are all under this run's own root,
# where this build's daemon also has its endpoint.
export VELUNOR_DEMO_HOST=$host VELUNOR_DEMO_APPS=$apps VELUNOR_DEMO_BUNDLE=$bundle VELUNOR_DEMO_INSTALLER=$installer \
  VELUNOR_DEMO_TRANSPORT_DIRECTORY=$root/run/velunor-xpc
passed=0 failed=0

cleanup() {
  "$repo/scripts/demo" "$build" stop >/dev/null 2>&1
  end_other_processes
  rm -rf "$host" "$apps" "$root"
}
trap cleanup EXIT

check() {  # check NAME COMMAND...: the command must succeed
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); echo "ok   $name"; else failed=$((failed + 1)); echo "FAIL $name"; fi
}
json_field() { python3 -c 'import json,sys; v=json.load(sys.stdin); print(eval(sys.argv[1], {}, {"v": v}))' "$1"; }
probe() { "$standin" probe --host "$host" --timeout-ms 1000 >/dev/null; }
no_frame() { ! probe; }
all_inputs_muted() {  # all_inputs_muted true|false
  "$standin" audio list --json --host "$host" |
    python3 -c 'import json,sys; d=json.load(sys.stdin)["devices"]; want=sys.argv[1]=="true"; sys.exit(0 if all(x["muted"]==want for x in d if x["inputChannels"]>0 and x["settable"]) else 1)' "$1"
}

rm -rf "$root"
legacy_helper=$root/legacy/Library/PrivilegedHelperTools/app.velunor.preview-helper
mkdir -p "$(dirname "$legacy_helper")" && echo old >"$legacy_helper"
if ! "$repo/scripts/demo" "$build" start >"$host.demo.log" 2>&1; then
  cat "$host.demo.log"; rm -f "$host.demo.log"; echo "0 passed, 1 failed"; exit 1
fi
rm -f "$host.demo.log"
# The daemon starts listening a moment after its installation returns.
for _ in $(seq 100); do "$ctl" status >/dev/null 2>&1 && break; sleep 0.1; done

check "the endpoint is in this run's own root" test -S "$root/run/velunor-xpc/$label"
check "the earlier installation under this run's root is cleaned up" test ! -e "$legacy_helper"

check "status is idle" test "$("$ctl" status | json_field 'v["mode"]')" = idle
# README shows what status prints right after a start, on the line of its recipe.
readme_status=$(sed -n 's/^\$C status  *# //p' "$repo/README.md")
check "status prints what README shows after a start ($readme_status)" test "$("$ctl" status)" = "$readme_status"
check "detect resolves targets" test "$("$ctl" detect | json_field 'len(v["resolvedTargets"]) > 0')" = True
check "probe gets frames before the hold" probe
check "hold-built-in engages" test "$("$ctl" hold-built-in | json_field 'v["success"]')" = True
check "probe gets nothing while held" no_frame
lease=$("$ctl" status | json_field 'v["leaseID"]')
check "renew with the lease from status" test "$("$ctl" renew "$lease" | json_field 'v["message"]')" = "Lease renewed."
check "renew with another lease fails" test "$("$ctl" renew WRONG | json_field 'v["success"]')" = False
check "release" test "$("$ctl" release | json_field 'v["success"]')" = True
check "probe gets frames after release" probe
check "mute" test "$("$ctl" mute | json_field 'v["holdState"]["micMuted"]')" = True
check "device table muted" all_inputs_muted true
check "unmute" test "$("$ctl" unmute | json_field 'v["holdState"]["micMuted"]')" = False
check "device table unmuted" all_inputs_muted false
check "restore" test "$("$ctl" restore | json_field 'v["message"]')" = "Restore issued."

err=$("$ctl" Status 2>&1 >/dev/null); code=$?
check "unknown command exits 64 after the usage line" test "$code:$err" = "64:usage: velunorctl [status|detect|hold-built-in|release|restore|renew <lease-id>|mute|unmute]"

"$host/bin/launchctl" bootout "system/$label" >/dev/null 2>&1
for command in status detect hold-built-in release restore mute unmute; do
  err=$("$ctl" "$command" 2>&1 >/dev/null); code=$?
  check "$command with the daemon stopped exits 1 unavailable" test "$code:$err" = "1:Protection service is unavailable."
done

# Stopping takes away what starting made, and nothing that was there before: the host and bundle
# folders were given empty, and only the earlier installation's folder existed under the root.
"$repo/scripts/demo" "$build" stop >/dev/null 2>&1
check "stop empties the host folder it was given" test -z "$(ls -A "$host")"
check "stop removes the bundle it placed and keeps the folder it was given" test -d "$apps" -a ! -e "$apps/Velunor.app"
check "stop removes the daemon's folders and endpoint it made" test "$(ls -A "$root")" = legacy
check "stop keeps the folders that were there before" test -d "$root/legacy/Library/PrivilegedHelperTools"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
