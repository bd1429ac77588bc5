#!/usr/bin/env bash
# Builds the release preset and runs the benchmarks. Usage: bench/run.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-500}
cmake --preset release >/dev/null
cmake --build --preset release --target quorvel-hub qz_bench_exec qz_bench_log qz_bench_scrubber qz_bench_scrub_size qz_bench_scrub_worst qz_bench_docker_calls qz_bench_detached qz_bench_progress qz_bench_poller qz_bench_listener qz_bench_on_disk_version >/dev/null
echo "== whole process: quorvel-hub --version against /bin/true"
build/release/bench/qz_bench_exec "$runs" -- /bin/true -- build/release/src/app/quorvel-hub --version
echo "== write_log entries per second"
build/release/bench/qz_bench_log
echo "== error reporting: scrubber events per second, logging with reporting on and off"
build/release/bench/qz_bench_scrubber
echo "== error reporting: scrub time by text size, 64 KB to 1 MB"
build/release/bench/qz_bench_scrub_size
echo "== error reporting: scrub time of the costliest shapes, 64 KB to 4 MB"
build/release/bench/qz_bench_scrub_worst
echo "== docker processes started by 1,000 access checks over 10 s (simulated clock, stand-in docker)"
build/release/bench/qz_bench_docker_calls
echo "== warm quorvel-hub --detached against the stand-in docker, 40 ms per docker call"
build/release/bench/qz_bench_detached standin build/release/src/app/quorvel-hub 3 40
echo "== start-up progress: 30 polls 2 s apart against the stand-in docker, 40 ms per docker call"
build/release/bench/qz_bench_progress | tail -7
echo "== the tray's health poller over 120 s, the Hub answering, against the idle runtime"
build/release/bench/qz_bench_poller 120
echo "== update listener: GET /health latency against a bare loopback server, 4 clients"
build/release/bench/qz_bench_listener build/release/src/app/quorvel-hub 10000 4
echo "== on_disk_version_state on an unchanged executable against a bare stat()"
build/release/bench/qz_bench_on_disk_version 100000
