// Fixed waits and cache lifetimes of the whole program, in one place so that
// tests can shorten them, and the monotonic clock the caches read, which
// tests can drive by hand.
#pragma once

#include <chrono>
#include <functional>

namespace qz {

using Millis = std::chrono::milliseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

struct Waits {
  // How long an answer of the reporting-consent file is reused.
  Millis consent_cache{1000};

  // How long the outcome of `docker info` is reused by the access check.
  Millis docker_info_cache{5000};
  // Bound on the access check's `docker info`: a daemon that accepts the
  // connection and never answers must not hang the poller or a start.
  Millis docker_access_check_limit{30000};
  // Bound on each short query of an engine or of the client's own
  // configuration: engine probes, context lookups, inspect, version probes.
  Millis docker_probe_limit{30000};
  // Bound on the throwaway container that reads the socket's owner; it may
  // have to pull its image first.
  Millis docker_socket_probe_limit{120000};
  // Bound on each throwaway container of the bind-mount permission probe and
  // repair (it may pull its image, and the repair walks the state folder).
  Millis permission_container_limit{300000};
  // How long a start waits for the holders of the data folder's start lock
  // to let go when none of them is a start (a look whether one runs lets go
  // at once), trying every millisecond; past it the start is refused.
  Millis start_lock_wait{1000};
  // Bound on each compose call of a stop (`rm --stop`, `down`): the
  // containers get their grace time to stop (10 s each, side by side), and
  // an engine that never answers must not hold the stop for ever.
  Millis stack_down_limit{300000};
  // How long Quit waits for a stop or a start of this process to end before
  // the app ends: ended at once, a stop would leave its clean-up after
  // `down` undone (what it noted, the next stop removes).
  Millis quit_wait_limit{60000};
  // How long the start-up progress record waits for this launch's
  // auto-start decision (a few engine calls) before it reads the stack:
  // meanwhile the start page says it is checking.
  Millis launch_decision_wait{10000};
  // Bound on the local helper programs run to find things (`which`, `getent`).
  Millis program_lookup_limit{10000};
  // Bound on each host tool the hardware probes and the device identity run
  // (`df`, `system_profiler`, `vm_stat`, `ioreg`): a `df` held by a stale
  // network mount must not hold the start with it.
  Millis host_tool_limit{30000};

  // Error reporting. A warning or error logged again is reported again only
  // after the short window while it has been reported fewer than three
  // times, then only after the long window; entries unreported for the long
  // window are forgotten.
  Millis captured_event_short_window{300'000};
  Millis captured_event_long_window{21'600'000};
  // How long a flush of the error-reporting client waits for queued events
  // to be sent (also the setup-failure report's wait).
  Millis error_report_flush{2000};
  // Bounds of one request to the error-reporting ingest endpoint.
  Millis error_report_connect{5000};
  Millis error_report_request{15000};

  // Hub stack readiness: how long a container may take to report
  // "running:healthy", and how often it is asked meanwhile.
  Millis readiness_timeout{180000};
  Millis readiness_poll{1000};
  // Hub API liveness probe: an answer is reused while it is younger than
  // hub_live_cache (the start page asks several times a second); one request
  // is bounded by hub_live_request.
  Millis hub_live_cache{2000};
  Millis hub_live_request{800};
  // Desktop sign-in wait: bound on each of its two requests to the Hub API,
  // from sending until the whole reply has arrived.
  Millis sign_in_wait_request{5000};
  // Hub discovery: how long the local network is listened to per call.
  Millis discovery_window{3000};

  // The tray's health poller sleeps this long after each cycle.
  Millis tray_poll_period{10000};

  // Bound on the throwaway container that looks for the private-VPN
  // sidecar's saved state; it may have to pull its image first.
  Millis private_vpn_probe_limit{120000};
  // Docker Desktop VM sizing: bound on `docker desktop restart`, then how
  // long the engine may take to answer again and how often it is asked.
  Millis docker_desktop_restart_limit{120000};
  Millis docker_desktop_ready_timeout{120000};
  Millis docker_desktop_ready_poll{2000};

  // Commands run inside the stack's containers through result files: how
  // often the result folder is copied out, and how long each kind of
  // command may take to leave its exit status there.
  Millis exec_result_poll{150};
  Millis hub_node_arch_result_timeout{10000};
  Millis postgres_exec_result_timeout{30000};
  Millis rabbitmq_exec_result_timeout{60000};
  // How long a normal end of the process waits for the removals of remote
  // result folders still running.
  Millis exec_cleanup_limit{10000};
  // Pause between the database password probes after the role was changed.
  Millis postgres_verify_retry{400};

  // The stack's main `compose up` is tried up to three times; the pauses
  // between attempts are multiples of this unit (1, 2 or 4 of them, by the
  // kind of failure), giving Docker time to finish tearing down what the
  // failed attempt left.
  Millis compose_retry_unit{1000};

  // Pause of the update listener's refresh loop before each look at the
  // executable on disk.
  Millis update_listener_refresh{30000};
  // How long the executable now on disk may take to print its version; a
  // replacement that hangs is killed after it.
  Millis on_disk_version_limit{5000};
  // How long the system's opener (xdg-open) has to report on a folder or an
  // address it was handed, the one wait of every opening. Some desktops keep
  // it running until the file browser or browser closes; past the wait the
  // request counts as accepted. No caller waits this long: the process
  // runner's thread that watches the opener does.
  Millis opener_wait{5000};

  // The updater's HTTP limits: each wait for a response head and the whole
  // body of a release document (latest.json, a manifest), and each wait for
  // a head and for the next piece of an installer download.
  Millis release_document_limit{30000};
  Millis installer_download_limit{600000};
  // A transfer from the release server that moves fewer than
  // release_stall_floor bytes a second for release_stall_time is aborted:
  // a server that trickles a byte now and then would otherwise hold an
  // update (and what it holds) for ever. The time counts in whole seconds.
  long release_stall_floor{1024};
  Millis release_stall_time{60000};
  // The same floor over the whole transfer: once a transfer has run for
  // release_average_after, it is aborted as soon as its bytes since its start
  // average fewer than release_average_floor a second. Bursts that lift each
  // window above the stall floor no longer hold an update for ever: a
  // transfer of N bytes ends within release_average_after or
  // N / release_average_floor seconds, whichever is longer. The time counts
  // in whole seconds.
  long release_average_floor{1024};
  Millis release_average_after{60000};

  // Inference runners: one readiness probe of a runner's HTTP endpoint is
  // bounded by runner_probe_limit; the wait for a runner started by the
  // setup gives up after runner_ready_timeout, probing every
  // runner_ready_poll.
  Millis runner_probe_limit{750};
  Millis runner_ready_timeout{45000};
  Millis runner_ready_poll{500};
};

// The process-wide waits. Production code only reads them; tests assign
// shorter values before exercising the code under test.
Waits& waits();

// Monotonic "now" used by every cache and rate limit. Defaults to
// std::chrono::steady_clock.
SteadyTime steady_now();

// Replaces the monotonic clock (tests only); an empty function restores the
// real clock.
void set_steady_clock_for_testing(std::function<SteadyTime()> clock);

}  // namespace qz
