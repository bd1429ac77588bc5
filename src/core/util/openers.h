// The one way the program hands something to the desktop's openers: the
// system's opener (xdg-open) and the file browser over the session bus, for
// addresses and folders alike. An opener is started by the process runner
// and never holds its caller: a thread of the runner's waits for it, reaps
// it and tells the caller's watch, as start_watched does, with the one wait
// waits().opener_wait.
//
// Openers that stay (xdg-open runs the browser or the file browser itself
// where no desktop takes the request over, and stays until it closes) are
// counted for the whole process: at most MAX_RUNNING_OPENERS run at once, so
// that a page asking without end holds neither processes nor threads without
// bound; past it a start is refused in words. Nothing here logs.
//
// The window module carries a copy of this code of its own; it hands its
// starts to the executable's copy (use_openers_of), so that the bound and
// the wait are the same for every opening of the process. Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/util/process.h"
#include "core/util/result.h"

namespace qz {

// How many openers may run at once, for the openings of the whole process.
inline constexpr std::size_t MAX_RUNNING_OPENERS = 64;

// The text of a start refused past the bound: "not opened: 64 earlier
// openings are still running".
std::string openers_refusal();

// Starts `program` with `args` as start_watched does, with the wait
// waits().opener_wait, and returns as soon as it runs. The opener no longer
// counts against the bound by the time `watch.ended` is told. Errors (and
// then nothing is told): past the bound, openers_refusal() of the kind
// transient; else those of run_process, of the kind other.
Status start_opener(const std::string& program, const std::vector<std::string>& args, ChildWatch watch);

// From now on start_opener of this copy of the code hands every start to
// `start` (another copy's start_opener); null goes back to this copy's own.
using OpenerStart = Status (*)(const std::string& program, const std::vector<std::string>& args, ChildWatch watch);
void use_openers_of(OpenerStart start);

}  // namespace qz
