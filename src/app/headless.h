// `quorvel-hub --detached`: brings the Hub stack up without a graphical
// session (a remote shell, a server, an automation job) and ends. It prepares
// the data folder exactly as the desktop application does at launch, starts
// the stack, leaves the host update listener running detached so that the
// Hub can still ask the host for updates, prints one line and exits. The
// stack keeps running after the process ends.
#pragma once

namespace qz {

// Runs the headless start; returns the process's exit status: 0 with
// "<start text> (detached headless mode)" on standard output, 1 with the
// error on standard error.
int run_headless_start();

// Starts this executable with "--update-listener" in a session of its own,
// streams on /dev/null, without waiting for it. Failures are silent: the
// Hub runs without host updates rather than not at all.
void spawn_update_listener();

}  // namespace qz
