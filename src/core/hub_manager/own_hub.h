// Whether what answers on a loopback port is this stack's own Hub.
//
// A 2xx at the Hub's liveness path proves only that some program holds the
// port: once the Hub has stopped, any local user may run a web server there,
// and many answer 200 to every path. What answers is the Hub only while the
// engine this program uses runs the Hub's container (current or legacy name)
// and publishes that host port from it on the address the answer came from,
// or on that address family's wildcard: an engine that publishes on IPv4
// alone leaves [::1] at that port to any other user. One engine call answers
// that; its answer is kept as a record, which the window's admission and its
// following of the Hub read without asking (they run on the window's thread
// and never wait on Docker).
//
// An engine call that fails or runs past its limit proves nothing in either
// direction. The last definite answer that the Hub's container publishes a
// port stands through such calls only while what it vouched for still
// stands: the Hub's API at that port has answered every probe since. The
// first probe that finds nothing answering there voids it for as long as the
// engine gives no answer: from then on nothing on that port is the Hub until
// a new listing says so. Answers are ordered by when they were asked: one
// asked earlier that returns later never replaces a newer one. An empty
// listing is a definite answer: no Hub container runs.
//
// What each caller may do with that is one decision (decide_own_hub): the
// bridge's admission of a page's native commands, the hand-over check, the
// tray's state, the start-failed marker and the watchdog's count.
//
// Stack-dev mode attaches to a developer's own stack, whose Hub need not be
// a container of ours: there the callers keep the liveness answer alone.
//
// Nothing here logs or fails. Any thread; the record is shared under a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace qz {

// What one engine call showed: the running Hub containers (by id) and the
// host ports they publish for TCP, each with the host address it is bound
// on: "0.0.0.0", "127.0.0.1", "::" or "::1". `engine_answered` is false for
// a record that holds no answer.
struct OwnHubPorts {
  bool engine_answered = false;
  std::set<std::string> container_ids;
  std::set<std::pair<std::string, std::uint16_t>> bindings;

  // Whether a running Hub container publishes `port` where an answer from
  // `address` comes from: on that address itself, or on its family's
  // wildcard. `address` is an IP address as a client saw it, brackets
  // allowed ("127.0.0.1", "::1", "::ffff:127.0.0.1"); the IPv4 wildcard
  // reaches every 127.x address, and a connection to 0.0.0.0 or :: lands on
  // its family's loopback. An address off the loopback, and a struct that
  // holds no answer: false. Says nothing of whether that answer still
  // stands (see decide_own_hub).
  bool reaches(std::string_view address, std::uint16_t port) const;
};

// One engine call's outcome: whether this call's own listing answered, and
// what the record holds after it (this call's answer, or a newer one).
struct OwnHubListing {
  bool answered = false;
  OwnHubPorts standing;
};

// One engine call, bounded by waits().docker_probe_limit: `docker ps` of the
// running containers named exactly "qz-hub" or "qz-os-hub", with their ids,
// published ports and folder labels; only a container this data folder's
// stack made (hub_data_dir(), the folder of the stack's compose file)
// counts. A definite answer replaces the record when no answer asked after
// it is there already.
OwnHubListing ask_own_hub_ports();

// own_hub_ports_of_listing reads the lines of that call (JSON arrays of the
// id, the ports and the folder labels, stack_labels.h). A container counts
// only where its labels name `own_folder`, or name no folder at all (a
// stack made by an older Compose): another data folder's Hub, on an engine
// two users share, publishes another user's program, and a line that cannot
// be read is not taken for ours. Of the ports, only the form the stack's Hub
// container publishes, on an address the checks reach, counts:
// "<address>:<port>-><port>/tcp" with the address
// 0.0.0.0, ::, [::], 127.0.0.1, ::1 or [::1] and ports without leading
// zeros. Another address (a LAN one, 127.0.0.2, "*"), none, UDP, a range or
// an empty container side does not: another program may hold the port where
// the checks reach it. Public for its tests.
OwnHubPorts own_hub_ports_of_listing(std::string_view listing, const std::filesystem::path& own_folder);

// Runs `probe` (a request to the Hub's API on `port` of this machine: true
// when it answered healthy) and notes its outcome: one that did not answer
// voids the kept answer for that port (see the top), when the answer was
// asked before the probe began. Returns the probe's outcome.
bool probe_own_hub_api(std::uint16_t port, const std::function<bool()>& probe);

// What the engine's last definite answer says of `port` as reached at
// `host`, without asking the engine. `host` is an address as reaches()
// takes it, or "localhost", which a client may reach on either family, so
// both must be the Hub's (IPv4 alone where this machine's loopback has no
// IPv6: then the client reaches it on IPv4 alone).
enum class RecordedHubPort {
  unknown,        // no definite answer yet: never asked, or the engine never answered
  published,      // a running Hub container publishes it there
  not_published,  // a Hub container runs, and none publishes it there
  not_running,    // the engine answered: no Hub container runs
};
RecordedHubPort recorded_hub_port(std::uint16_t port, std::string_view host = "127.0.0.1");

// The one decision. Its evidence about one port, as one caller has it:
enum class HubListing {
  answered,  // this call's own listing answered (for a document: the newest
             // listing asked since its load began answered)
  failed,    // it did not (failed, timed out): the engine gives no answer
  pending,   // a document whose listings asked since its load began have not returned
};
struct OwnHubEvidence {
  RecordedHubPort answer = RecordedHubPort::unknown;  // the engine's last definite answer
  HubListing listing = HubListing::failed;
  // No probe of the port found the API not answering since that answer was
  // asked.
  bool api_kept_answering = true;
  // The caller's own probe found the API answering healthy now (the
  // admission makes none).
  bool api_answers = false;
};
// What the watchdog does with a cycle.
enum class HubCount {
  healthy,    // the count goes back to 0
  unhealthy,  // one more unhealthy cycle
  neither,    // nothing: the cycle proved nothing either way
};
// What each caller may do.
struct OwnHubVerdict {
  bool native_commands = false;  // the bridge admits a page on the port
  bool hand_over = false;        // check_hub_status answers true
  bool connected = false;        // the tray says Connected
  bool clears_marker = false;    // the start-failed marker goes
  HubCount count = HubCount::neither;

  friend bool operator==(const OwnHubVerdict&, const OwnHubVerdict&) = default;
};
// The port is the Hub's while the last definite answer says its container
// publishes it, and either this call's listing gave that answer, or the
// engine gave none and the API has answered every probe since. Only a
// listing of this call's own counts for or against the Hub (the marker, the
// watchdog's count): a kept answer stands for the bridge, the hand-over and
// the tray alone. Pure; public for its tests.
OwnHubVerdict decide_own_hub(const OwnHubEvidence& evidence);

// The evidence of `port` at `host` for a caller that has just asked the
// engine (`asked`) and probed the API (`api_answers`, noted through
// probe_own_hub_api), and the decision on it.
OwnHubVerdict own_hub_verdict(std::uint16_t port, std::string_view host, const OwnHubListing& asked, bool api_answers);

// The moment on the record's clock (the engine calls asked so far): a
// document that begins loading takes it, and only listings asked after it
// speak for that document.
std::uint64_t own_hub_moment();

// The decision on a loopback page (http or https on localhost, 127.0.0.1 or
// [::1]) on the Hub API's port, for the host it names, whose document began
// loading at `load_began` (own_hub_moment then); nothing for every other
// page (off the API port, other addresses) and in stack-dev mode.
std::optional<OwnHubVerdict> hub_page_verdict(std::string_view url, std::uint64_t load_began);

// What the record says of that page for its following: its last definite
// answer, whatever its age; nothing where hub_page_verdict gives nothing.
std::optional<RecordedHubPort> recorded_hub_page(std::string_view url);

// A page on the Hub API's port whose document began loading at `load_began`
// and which no listing asked since has answered yet (none failed either):
// its calls wait for one. False for every other page.
bool hub_page_waits_for_listing(std::string_view url, std::uint64_t load_began);

// A loopback page that the bridge refuses: one off the Hub API's port
// (is_off_hub_loopback_page), or on it while hub_page_verdict admits no
// native command. In stack-dev mode only the port rule applies (there the
// development stack's port, EXTRA_LOOPBACK_PORT, is the Hub's too). Every
// other address: false.
bool is_unproven_hub_page(std::string_view url, std::uint64_t load_began);

// A loopback page the window leaves for its start page: one off the Hub
// API's port, or on it while the record shows that no running Hub container
// publishes it where the page's host reaches it, or while the engine gives
// no answer and a probe found nothing answering there since its last answer
// (nothing there is the Hub any more). No definite answer yet moves nothing.
// Stack-dev mode and other addresses as above.
bool is_disowned_hub_page(std::string_view url);

// Called (from the asking thread, off the record's lock) each time an
// engine call of ask_own_hub_ports returns, answered or not: a document
// that waits for a listing may be judged now. None: nothing.
void set_own_hub_answered_hook(std::function<void()> hook);

// Forgets the record (tests only), and lets the machine's loopback say
// again whether it has IPv6.
void reset_own_hub_record_for_testing();
// Whether this machine's loopback has IPv6, as the record takes it with
// each answer (tests only; none: asked of the machine).
void set_loopback_ipv6_for_testing(std::optional<bool> has_ipv6);

}  // namespace qz
