// A stand-in `osascript` for the installers' elevated runs. It accepts only
// the one AppleScript form the installers send,
//   do shell script "/bin/bash -c " & quoted form of "<text>" with administrator privileges
// recovers the script's text from the string literal (undoing the escapes
// \\, \", \n, \r and \t) and runs it as `do shell script` would, through
// /bin/sh with the text as one single-quoted word, so the installer scripts
// really run, as the user. An unescaped double quote inside the literal, or
// another escape, is refused (exit 98), as AppleScript would refuse it.
//
// QZ_OSASCRIPT_LOG: a file that gets each AppleScript text, one per line.
// QZ_OSASCRIPT_SEEN: a file that gets the recovered text of the last call.
// QZ_OSASCRIPT_DURING_PROMPT: a bash command run while the credentials dialog
//   would be shown, as any other process of the user could run then.
// QZ_OSASCRIPT_ANSWER=cancel: answers as a cancelled credentials dialog does.
// QZ_OSASCRIPT_INSTEAD: a program run in place of the script (its answer is
//   the answer), for scripts that must not really run here.
#pragma once

#include "tests/support/sandbox.h"

namespace qz::test {

inline constexpr const char* OSASCRIPT_STAND_IN = R"SH(#!/bin/bash
export LC_ALL=C
prefix='do shell script "/bin/bash -c " & quoted form of "'
suffix='" with administrator privileges'
if [[ $# -ne 2 || $1 != -e || $2 != "$prefix"*"$suffix" ]]; then
  echo "osascript: unexpected call: $*" >&2
  exit 97
fi
literal=${2#"$prefix"}
literal=${literal%"$suffix"}
text=
while [[ -n $literal ]]; do
  c=${literal:0:1}
  if [[ $c == '\' ]]; then
    [[ ${#literal} -ge 2 ]] || { echo "osascript: dangling backslash" >&2; exit 98; }
    case ${literal:1:1} in
      '\') c='\' ;;
      '"') c='"' ;;
      n) c=$'\n' ;;
      r) c=$'\r' ;;
      t) c=$'\t' ;;
      *) echo "osascript: syntax error: unknown escape" >&2; exit 98 ;;
    esac
    literal=${literal:2}
  elif [[ $c == '"' ]]; then
    echo "osascript: syntax error: the string ends early" >&2
    exit 98
  else
    literal=${literal:1}
  fi
  text+=$c
done
if [[ -n ${QZ_OSASCRIPT_LOG:-} ]]; then
  printf '%s\n' "$2" >>"$QZ_OSASCRIPT_LOG"
fi
if [[ -n ${QZ_OSASCRIPT_SEEN:-} ]]; then
  printf '%s' "$text" >"$QZ_OSASCRIPT_SEEN"
fi
if [[ -n ${QZ_OSASCRIPT_DURING_PROMPT:-} ]]; then
  /bin/bash -c "$QZ_OSASCRIPT_DURING_PROMPT"
fi
if [[ ${QZ_OSASCRIPT_ANSWER:-} == cancel ]]; then
  echo "0:94: execution error: User canceled. (-128)" >&2
  exit 1
fi
if [[ -n ${QZ_OSASCRIPT_INSTEAD:-} ]]; then
  exec "$QZ_OSASCRIPT_INSTEAD"
fi
quoted="'${text//\'/\'\\\'\'}'"
exec /bin/sh -c "/bin/bash -c $quoted"
)SH";

inline void add_osascript_stand_in(Sandbox& sandbox) { sandbox.add_program("osascript", OSASCRIPT_STAND_IN); }

}  // namespace qz::test
