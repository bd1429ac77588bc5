#!/usr/bin/env bash
# The window's loop thread carrying a `save_download_command` call with a
# download's bytes to the dispatcher, before and after a change of the shell:
#
#   bench/bridge_bytes.sh BASE_REV [RUNS] [MIB]
#
# Builds the shell module and qz_bench_bridge_bytes (-O2, no sanitizers)
# twice: from this tree, and from BASE_REV's (taken with `git archive`,
# nothing checked out). Runs the two in turn RUNS (5) times each under
# xvfb-run with MIB (16) MiB of bytes and prints every run's line and the
# medians of each side. Needs what the project's own build needs (cmake,
# ninja, g++, the packages of scripts/install-deps.sh) and xvfb-run.
set -euo pipefail

base=${1:?usage: bench/bridge_bytes.sh BASE_REV [RUNS] [MIB]}
runs=${2:-5}
mib=${3:-16}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/qz-bridge-bytes.XXXXXX)
trap 'rm -rf "$work"' EXIT

flags=(-std=c++20 -O2 -DNDEBUG -pthread)
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

# build SIDE SOURCE_ROOT: the module and the program of that tree's shell.
build() {
  local side=$1 root=$2
  # The module as that tree's own build makes it: its sources, the libraries
  # it links (the shell's services, util) and its export list, whatever
  # files the tree splits them into. A module compiled from a list of files
  # here misses what the tree's build links in.
  cmake -S "$root" -B "$work/$side/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DQZ_BUILD_TESTS=OFF -DQZ_SANITIZE=OFF -DQZ_WERROR=OFF "${launcher[@]}" >"$work/$side/configure.log" 2>&1 ||
    { cat "$work/$side/configure.log" >&2; return 1; }
  cmake --build "$work/$side/build" --target quorvel-hub-shell -j "${QZ_BENCH_JOBS:-4}" >"$work/$side/build.log" 2>&1 ||
    { tail -40 "$work/$side/build.log" >&2; return 1; }
  cp "$work/$side/build/src/app/libquorvel-hub-shell.so" "$work/$side/"
  # shellcheck disable=SC2046
  g++ "${flags[@]}" -I"$root/src" "$here/bench/bench_bridge_bytes.cc" "$root/src/shell/shell_loader.cc" \
    $(pkg-config --cflags --libs glib-2.0) -ldl -o "$work/$side/qz_bench_bridge_bytes"
}

mkdir -p "$work/before/tree" "$work/after"
git -C "$here" archive "$base" | tar -x -C "$work/before/tree"
build before "$work/before/tree" &
build after "$here" &
wait %1 && wait %2

for ((i = 0; i < runs; i++)); do
  for side in before after; do
    line=$(HOME="$work/home" xvfb-run -a -s "-screen 0 1280x800x24" \
      "$work/$side/qz_bench_bridge_bytes" "$work/$side/libquorvel-hub-shell.so" "$mib")
    echo "$side $line"
    echo "$line" >>"$work/$side.jsonl"
  done
done

# Medians of each figure, per side.
for side in before after; do
  python3 - "$side" "$work/$side.jsonl" <<'EOF'
import json, statistics, sys
side, path = sys.argv[1], sys.argv[2]
rows = [json.loads(line) for line in open(path) if line.strip()]
ok = [r for r in rows if r.get("ok")]
if not ok:
    print(f"{side}: no run succeeded")
    sys.exit(0)
median = lambda key: statistics.median(r[key] for r in ok)
print(f"{side}: {len(ok)}/{len(rows)} runs, median main thread CPU {median('main_cpu_ms'):.1f} ms, "
      f"longest loop stall {median('stall_ms'):.1f} ms, peak RSS growth {median('hwm_growth_mib'):.1f} MiB, "
      f"arguments {median('args_mib'):.1f} MiB")
EOF
done
