#!/usr/bin/env bash
# Checks that every folder of src/ includes only itself and the layers below
# it (README.md, "Layout"). Lists each include that breaks the table and fails
# when there is one. Tests (*_test.cc), and the code their folder's tests
# share (*_test_support.h and .cc), may also include the test support.
set -euo pipefail
cd "$(dirname "$0")/.."

# folder -> the folders it may include besides itself. The order is the
# layering, lowest first; a folder missing here is a fault of its own, so that
# a new folder gets its row before its first file.
declare -A allowed=(
  [core/util]=""
  [core/runtime]="core/util"
  [core/platform]="core/util"
  [core/log]="core/platform core/runtime core/util"
  [core/docker]="core/platform core/runtime core/util"
  [core/error_reporting]="core/log core/platform core/runtime core/util"
  [core/host]="core/docker core/log core/platform core/runtime core/util"
  [core/hub_manager]="core/host core/docker core/log core/platform core/runtime core/util"
  [core/updater]="core/hub_manager core/host core/docker core/log core/platform core/runtime core/util"
  [core/installers]="core/updater core/hub_manager core/host core/docker core/log core/platform core/runtime core/util"
  [core/commands]="core/installers core/updater core/error_reporting core/hub_manager core/host core/docker core/log core/platform core/runtime core/util"
  [shell]="core/util"  # shell/ and shell/services/: the window stands on util alone
  [tools]=""
  [app]="core/commands core/installers core/updater core/error_reporting core/hub_manager core/host core/docker core/log core/platform core/runtime core/util shell"
)

# The layer of a path below src/: core/<folder> or the top folder.
layer_of() {
  case $1 in
    core/*/*) local rest=${1#core/}; echo "core/${rest%%/*}" ;;
    core/*) echo "core" ;;
    *) echo "${1%%/*}" ;;
  esac
}

failures=0
while IFS= read -r -d '' file; do
  rel=${file#src/}
  layer=$(layer_of "$rel")
  if [[ -z ${allowed[$layer]+set} ]]; then
    echo "$file: folder $layer has no row in the layer table"
    failures=$((failures + 1))
    continue
  fi
  while IFS=: read -r line target; do
    case $target in
      tests/*)
        [[ $file == *_test.cc || $file == *_test_support.h || $file == *_test_support.cc ]] && continue
        echo "$file:$line: includes $target (test support, outside a test)"
        failures=$((failures + 1))
        continue
        ;;
      core/* | app/* | shell/*) ;;
      *) continue ;;  # a system or library header
    esac
    target_layer=$(layer_of "$target")
    [[ $target_layer == "$layer" ]] && continue
    ok=false
    for below in ${allowed[$layer]}; do
      [[ $target_layer == "$below" ]] && ok=true && break
    done
    if ! $ok; then
      echo "$file:$line: $layer includes $target"
      failures=$((failures + 1))
    fi
  done < <(awk '/^[ \t]*#[ \t]*include[ \t]*"/ { s = $0; sub(/^[^"]*"/, "", s); sub(/".*/, "", s); print FNR ":" s }' "$file")
done < <(find src -type f \( -name '*.h' -o -name '*.cc' -o -name '*.h.in' \) -print0 | sort -z)

if ((failures > 0)); then
  echo "layer check: $failures include(s) break the layer table"
  exit 1
fi
echo "layer check: every include looks down"
