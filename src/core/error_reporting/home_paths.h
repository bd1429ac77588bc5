// The home-folder and application-support paths of reported text, matched
// by hand: these run on most reported text, and a search for each fixed
// part is many times faster than a general regular-expression engine.
//
// Home folders become "~": macOS ("/Users/…"), Linux ("/home/…"), and
// Windows with either separator ("C:\Users\…", "d:/Users/…"; "Users" in
// any case, JSON-escaped backslashes, user names with blanks). The rest of
// an application-support path becomes "…/Application Support/…". A user
// name or path ends at white space, a double quote or a backslash (plain or
// percent-encoded), so that in compact JSON, escaped or not, it never takes
// the members after it nor the escape of its closing quote.
//
// Each pattern replaces every match, leftmost first and never overlapping,
// as a global replacement of its regular expression would; the patterns run
// in the order above, each on the output of the one before. The time is
// linear in the text's length; replacing a second time changes nothing.
// Pure functions on their argument: no state, no logging, any thread.
#pragma once

#include <string>

namespace qz {

// Every home folder and application-support path of `s` replaced in place.
void replace_paths(std::string& s);

}  // namespace qz
