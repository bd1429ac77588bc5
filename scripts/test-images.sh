#!/usr/bin/env bash
# Builds the small throwaway images the stack's probes run, from Debian's
# static busybox, and imports them into the local engine under the names the
# program uses ("alpine", "alpine:3.20", "alpine:3.21"). No registry is
# reachable from the test machines, so nothing is pulled. The engine is the
# tests' own, named by QZ_TEST_DOCKER_HOST, never the machine's.
set -euo pipefail
source "$(dirname "$0")/test-engine-host.sh"

docker=/usr/bin/docker
busybox=/bin/busybox
[[ -x "$busybox" ]] || { echo "test-images: $busybox is missing (package busybox-static)" >&2; exit 1; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/bin" "$root/tmp" "$root/mnt" "$root/etc"
install -m 0755 "$busybox" "$root/bin/busybox"
for applet in sh touch rm find stat chown chmod cat ls mkdir echo true false sleep id test [ grep mknod httpd; do
  ln -s busybox "$root/bin/$applet"
done
echo 'root:x:0:0:root:/:/bin/sh' >"$root/etc/passwd"
echo 'root:x:0:' >"$root/etc/group"
chmod 1777 "$root/tmp"

tar -C "$root" -c . | "$docker" import --change 'ENV PATH=/bin' - alpine:3.20 >/dev/null
for tag in alpine:3.21 alpine:latest; do "$docker" tag alpine:3.20 "$tag"; done
echo "test-images: alpine:3.20, alpine:3.21, alpine:latest from busybox"
