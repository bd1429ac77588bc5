// A stand-in `osascript` for the installers' elevated runs. It accepts only
// the one AppleScript form the installers send, recovers the script file's
// path from the string literal (undoing the escapes of `\` and `"`) and runs
// that file, so the installer scripts really run, as the user. An unescaped
// double quote inside the literal is refused (exit 98), as AppleScript would
// end the string there.
//
// QZ_OSASCRIPT_LOG: a file that gets each AppleScript text, one per line, and
// the recovered path on the next line.
// QZ_OSASCRIPT_ANSWER=cancel: answers as a cancelled credentials dialog does.
#pragma once

#include "tests/support/sandbox.h"

namespace qz::test {

inline constexpr const char* OSASCRIPT_STAND_IN = R"SH(#!/bin/bash
prefix='do shell script quoted form of POSIX path of "'
suffix='" with administrator privileges'
if [[ $# -ne 2 || $1 != -e || $2 != "$prefix"*"$suffix" ]]; then
  echo "osascript: unexpected call: $*" >&2
  exit 97
fi
literal=${2#"$prefix"}
literal=${literal%"$suffix"}
path=
while [[ -n $literal ]]; do
  c=${literal:0:1}
  if [[ $c == '\' ]]; then
    [[ ${#literal} -ge 2 ]] || { echo "osascript: dangling backslash" >&2; exit 98; }
    c=${literal:1:1}
    literal=${literal:2}
  elif [[ $c == '"' ]]; then
    echo "osascript: syntax error: the string ends early" >&2
    exit 98
  else
    literal=${literal:1}
  fi
  path+=$c
done
if [[ -n ${QZ_OSASCRIPT_LOG:-} ]]; then
  printf '%s\n%s\n' "$2" "$path" >>"$QZ_OSASCRIPT_LOG"
fi
if [[ ${QZ_OSASCRIPT_ANSWER:-} == cancel ]]; then
  echo "0:94: execution error: User canceled. (-128)" >&2
  exit 1
fi
exec "$path"
)SH";

inline void add_osascript_stand_in(Sandbox& sandbox) { sandbox.add_program("osascript", OSASCRIPT_STAND_IN); }

}  // namespace qz::test
