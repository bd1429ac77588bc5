#!/usr/bin/env bash
# Runs a command inside this private network and mount namespace (start it
# with `unshare -n -m`) with its own avahi-daemon on a private D-Bus system
# bus, limited to this namespace's loopback interface and a veth pair
# (qzv0, qzv1), both stopped by PID afterwards. Usage: avahi_namespace.sh COMMAND [ARG...]; the command's exit
# status is the script's.
set -euo pipefail
work=$(mktemp -d)
daemon_pid= bus_pid=
stop() {
  # A test may have left the daemon stopped, and a stopped process ends only
  # once it runs again.
  [[ -n "$daemon_pid" ]] && kill -CONT "$daemon_pid" 2>/dev/null || true
  [[ -n "$daemon_pid" ]] && kill "$daemon_pid" 2>/dev/null || true
  [[ -n "$bus_pid" ]] && kill "$bus_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap stop EXIT

ip link set lo up
ip link set lo multicast on
# A veth pair gives Hubs link-local IPv6 addresses, which only mean
# something together with their interface.
ip link add qzv0 type veth peer name qzv1
for link in qzv0 qzv1; do
  ip link set "$link" multicast on
  ip link set "$link" up
done
for _ in $(seq 1 100); do
  [[ $(ip -6 addr show scope link | grep -c 'inet6 fe80') -ge 2 ]] && ! ip -6 addr show tentative | grep -q inet6 && break
  sleep 0.1
done
# The daemon keeps its PID file and socket here; the host's stay untouched.
mkdir -p /run/avahi-daemon
mount -t tmpfs tmpfs /run/avahi-daemon

cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_type="*"/>
  </policy>
</busconfig>
CONF
bus_pid=$(dbus-daemon --config-file="$work/bus.conf" --fork --print-pid)
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/bus"

cat >"$work/avahi.conf" <<CONF
[server]
allow-interfaces=lo,qzv0,qzv1
use-ipv4=yes
use-ipv6=yes
enable-dbus=yes
[publish]
publish-hinfo=no
publish-workstation=no
CONF
avahi-daemon -f "$work/avahi.conf" --no-drop-root --no-chroot --no-rlimits -D
for _ in $(seq 1 100); do
  [[ -s /run/avahi-daemon/pid ]] && avahi-browse -atp >/dev/null 2>&1 && break
  sleep 0.1
done
daemon_pid=$(cat /run/avahi-daemon/pid)

status=0
"$@" || status=$?
exit "$status"
