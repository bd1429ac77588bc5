#!/usr/bin/env bash
# The inference-runner setup benchmarks of bench/README.md, on the release
# build, repeated for a number of rounds. Usage: bench/runners.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
cmake --preset release >/dev/null
cmake --build --preset release --target qz_bench_runners >/dev/null
bench=build/release/bench/qz_bench_runners
for round in $(seq 1 "$rounds"); do
  echo "== round $round"
  "$bench" fast 5
  if command -v strace >/dev/null; then
    trace=$(mktemp)
    strace -f -qq -e trace=execve -e signal=none -o "$trace" "$bench" fast 1 >/dev/null
    # Successful program starts, less the benchmark's own.
    started=$(grep -E 'execve\(.*= 0$' "$trace" | tail -n +2 | sed -E 's/.*execve\("([^"]*)".*/\1/' | sort | uniq -c |
      awk '{ printf "%s%s x%s", sep, $2, $1; sep = ", " }')
    echo "  processes started by one fast-road setup: $(grep -cE 'execve\(.*= 0$' "$trace" | awk '{ print $1 - 1 }') (${started:-none})"
    rm -f "$trace"
  else
    echo "  processes started: not counted (strace missing)"
  fi
  "$bench" ready 20
  "$bench" probe 2000
done
