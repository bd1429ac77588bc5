# Two clones' runs of the tests' engine on one machine (scripts_test.cc runs
# this with QZ_TEST_CLONES naming the folder of clones a and b): prints
# "what: value" lines for the test to check.
set -u
a=$QZ_TEST_CLONES/a b=$QZ_TEST_CLONES/b err=$QZ_TEST_CLONES/err
engine() { bash "$1/scripts/docker-engine.sh" "${@:2}"; }
volumes() { /usr/bin/docker -H "$(engine "$1" host)" volume ls -q 2>&1 | paste -sd, -; }

# As scripts/run-tests.sh: runs the function $2 with the lock of clone $1's
# engine open (in run_fd), for the engine's start to hold.
as_run() (
  exec {run_fd}>>"$(engine "$1" lock-file)"
  export QZ_TEST_ENGINE_LOCK_FD=$run_fd
  "$2"
)

run_b() {
  engine "$b" start >/dev/null 2>&1
  echo "b start: $?"
  /usr/bin/docker -H "$(engine "$b" host)" volume create marker-b >/dev/null
  echo "b volumes: $(volumes "$b")"
  echo "a volumes while b runs: $(volumes "$a")"
  engine "$b" stop
  echo "b stop: $?"
}

second_start() {
  engine "$a" start >/dev/null 2>"$err"
  echo "second run's start: $?"
}

# a's run, with b's whole run inside it, then a second run of a and a stop
# from outside a's run; then the run is killed, its engine left running.
run_a() {
  engine "$a" start >/dev/null 2>&1
  echo "a start: $?"
  /usr/bin/docker -H "$(engine "$a" host)" volume create marker-a >/dev/null
  (exec {run_fd}>&-; as_run "$b" run_b)
  echo "a volumes after b's run: $(volumes "$a")"
  (exec {run_fd}>&-; as_run "$a" second_start)
  echo "second run says: $(head -c 200 "$err" | tr '\n' ' ')"
  (exec {run_fd}>&-; env -u QZ_TEST_ENGINE_LOCK_FD bash "$a/scripts/docker-engine.sh" stop 2>/dev/null)
  echo "stop from outside a's run: $?"
  echo "a volumes after both: $(volumes "$a")"
  kill -9 "$BASHPID"
}

restart_a() {
  engine "$a" start >/dev/null 2>&1
  echo "a restart: $?"
  echo "a volumes after restart: $(volumes "$a")"
  engine "$a" stop
  echo "a stop: $?"
}

as_run "$a" run_a
echo "a volumes once its run was killed: $(volumes "$a")"
as_run "$a" restart_a
/usr/bin/docker -H "$(engine "$a" host)" info >/dev/null 2>&1
echo "a answers after its stop: $?"
