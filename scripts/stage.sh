# Sourced by scripts/run-tests.sh: `stage NAME COMMAND…` runs one stage and
# prints how long it took, or that it failed. It returns the command's own
# status, also where its caller tests it (`if stage …`, `stage … ||`), where
# `set -e` is off and the status of a last `echo` would hide the failure.
stage() {
  local name=$1
  shift
  local start=$SECONDS status=0
  echo "==> $name"
  "$@" || status=$?
  if [[ $status -eq 0 ]]; then
    echo "==> $name: $((SECONDS - start)) s"
  else
    echo "==> $name: FAILED (status $status) after $((SECONDS - start)) s"
  fi
  return "$status"
}
