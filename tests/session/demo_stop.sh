#!/usr/bin/env bash
# The demo's stop: the application ran on a session bus the demo started for it, and stopping ends
# that bus with everything started on it, and removes what starting made (the placed bundle's folder,
# the daemon's installation and endpoint under this run's root) while what was there stays.
source "$(dirname "$0")/session.sh" "$@"

# DBUS_SESSION_BUS_ADDRESS as the application was started with it is the bus the demo wrote down.
app_on_demo_bus() {
  local address
  address=$(tr '\0' '\n' <"/proc/$session_app_pid/environ" | sed -n 's/^DBUS_SESSION_BUS_ADDRESS=//p')
  [[ -n $address && $address == "$(cat "$session_desktop/bus.address")" ]]
}
gone() { ! kill -0 "$1" 2>/dev/null; }  # gone PID
# Services the bus starts run in the session it leads.
session_processes() { ps -o pid= -s "$1" | wc -l; }  # session_processes SID

# A service of the desktop user's that the bus starts on demand and that does not end with the bus.
lingering_service() {
  local folder=$session_home/.local/share/dbus-1/services
  mkdir -p "$folder"
  printf '[D-BUS Service]
Name=org.velunortest.Lingering
Exec=/usr/bin/sleep 120
'     >"$folder/org.velunortest.Lingering.service"
  chown -R nobody: "$session_home/.local"
}
# Asks for the service without waiting for an answer: the bus starts it.
start_lingering_service() {
  setpriv --reuid=nobody --regid="$(id -g nobody)" --init-groups env -i PATH=/usr/bin:/bin \
    DBUS_SESSION_BUS_ADDRESS="$(cat "$session_desktop/bus.address")" \
    dbus-send --session --dest=org.velunortest.Lingering /org/velunortest/Lingering org.velunortest.Lingering.Ping
}

session_start lingering_service
bus_pid=$(cat "$session_desktop/bus.pid")
require "the application runs on the bus the demo started" app_on_demo_bus
check "the bus runs as the application's user" test "$(ps -o user= -p "$bus_pid")" = nobody
click_tray_icon
require "the panel opens: the application is fully up" wait_until 10 panel_open
start_lingering_service
service_started() { test "$(session_processes "$bus_pid")" -ge 2; }
require "the bus starts a service on demand" wait_until 10 service_started

session_demo stop >/dev/null 2>&1
check "the application has ended" gone "$session_app_pid"
check "the bus has ended" gone "$bus_pid"
check "nothing the bus started runs" test "$(session_processes "$bus_pid")" -eq 0
check "the placed bundle's folder is gone" test ! -e "$session_work/apps"
check "the daemon's installation and endpoint are gone" test ! -e "$session_root"
check "the desktop the scenario made stays" test -d "$session_home"

session_finish
