#!/usr/bin/env bash
# Checks that the C++ sources are formatted as .clang-format says; lists the
# places that are not and fails. To format a file: clang-format -i <file>.
set -euo pipefail
cd "$(dirname "$0")/.."
find src tests bench -type f \( -name '*.cc' -o -name '*.h' \) -print0 | sort -z |
  xargs -0 clang-format --dry-run --Werror
echo "format check: every source is formatted"
