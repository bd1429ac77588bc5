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
// direction, and a probe cannot tell the Hub from whatever answers in its
// place. The kernel can: it lists who listens on the port
// (listening_sockets.h). With each definite answer the record notes the listening
// sockets on the ports the answer names; the last definite answer that the
// Hub's container publishes a port stands through failed listings, and
// between listings, only while exactly the sockets noted with it (inode and
// owner) hold that port where the caller's host reaches it: any socket gone
// or added voids it until a new definite listing. A listener of another
// user (neither root nor this user) there is never the Hub's, whatever any
// listing says: the engine's port proxy runs as root, or as this user for a
// rootless engine. Where the kernel's tables cannot be read, nothing is kept
// through a failed listing. The tables are read afresh at every decision;
// it takes microseconds and never waits on Docker. Answers are ordered by
// when they were asked: one asked earlier that returns later never replaces
// a newer one. An empty listing is a definite answer: no Hub container runs.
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
             // listing asked since its commit answered)
  failed,    // it did not (failed, timed out), or the caller asked none: the
             // engine gives no answer
  pending,   // a document whose listings asked since its commit have not returned
};
// What the kernel says of the listening sockets on the port where the
// caller's host reaches it, now, against those noted with the engine's last
// definite answer.
enum class PortHolders {
  same,     // exactly the sockets noted then (inode and owner)
  changed,  // a socket gone, replaced or added since
  unknown,  // the tables could not be read, now or then
};
struct OwnHubEvidence {
  RecordedHubPort answer = RecordedHubPort::unknown;  // the engine's last definite answer
  HubListing listing = HubListing::failed;
  PortHolders holders = PortHolders::unknown;
  // A socket of another user (neither root nor this user) listens on the
  // port where the caller's host reaches it, now.
  bool other_user = false;
  // The caller's own probe found the API answering healthy (2xx) now (the
  // admission makes none). Any other answer is the Hub answering unhealthy,
  // and voids nothing.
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
// publishes it, no socket of another user listens there, and either the
// sockets noted with that answer still hold it, or this call's own listing
// gave that answer and nothing has changed since. Only a listing of this
// call's own counts for or against the Hub (the marker, the watchdog's
// count): a kept answer stands for the bridge, the hand-over and the tray
// alone. Pure; public for its tests.
OwnHubVerdict decide_own_hub(const OwnHubEvidence& evidence);

// The evidence of `port` at `host` for a caller that has just asked the
// engine (`asked`) and probed the API (`api_answers`), with the kernel's
// tables read now, and the decision on it.
OwnHubVerdict own_hub_verdict(std::uint16_t port, std::string_view host, const OwnHubListing& asked, bool api_answers);

// The moment on the record's clock (the engine calls asked so far): a
// document that is committed takes it, and only listings asked after it
// speak for that document of their own.
std::uint64_t own_hub_moment();

// The decision on a loopback page (http or https on localhost, 127.0.0.1 or
// [::1]) on the Hub API's port, for the host it names, whose document was
// committed at `committed` (own_hub_moment then): the kept answer and the
// sockets holding the port now, or, where they do not admit it, the
// listings asked since its commit. Nothing for every other page (off the
// API port, other addresses) and in stack-dev mode.
std::optional<OwnHubVerdict> hub_page_verdict(std::string_view url, std::uint64_t committed);

// What the record says of that page for its following: its last definite
// answer, whatever its age; nothing where hub_page_verdict gives nothing.
std::optional<RecordedHubPort> recorded_hub_page(std::string_view url);

// A page on the Hub API's port whose document was committed at `committed`,
// which neither the kept answer with the sockets holding the port now
// admits (the sockets changed since, or the tables cannot be read) nor a
// listener of another user refuses, and which no listing asked since has
// answered yet (none failed either): its calls wait for one. A page the
// kernel vouches for never waits. False for every other page.
bool hub_page_waits_for_listing(std::string_view url, std::uint64_t committed);

// A loopback page that the bridge refuses: one off the Hub API's port
// (is_off_hub_loopback_page), or on it while hub_page_verdict admits no
// native command. In stack-dev mode only the port rule applies (there the
// development stack's port, EXTRA_LOOPBACK_PORT, is the Hub's too). Every
// other address: false.
bool is_unproven_hub_page(std::string_view url, std::uint64_t committed);

// Why the window leaves a loopback page for its start page; none where it
// stays.
enum class DisownedHubPage {
  off_port,       // off the Hub API's port
  not_running,    // the record: no Hub container runs
  not_published,  // the record: a Hub container runs and publishes it elsewhere
  other_user,     // a socket of another user listens where the page's host reaches the port
  holders_gone,   // the engine gives no answer, and the sockets noted with its
                  // last answer hold the port no longer (gone, replaced, joined)
};
// The window stays on a page on the port while the record shows the Hub's
// container publishing it and the kernel shows nothing against it: an
// unhealthy answer (a 503 of a worker restarting) is the Hub answering. No
// definite answer yet, or tables that cannot be read, move nothing.
// Stack-dev mode and other addresses as above.
std::optional<DisownedHubPage> disowned_hub_page(std::string_view url);
bool is_disowned_hub_page(std::string_view url);

// Called (from the asking thread, off the record's lock) each time an
// engine call of ask_own_hub_ports returns, answered or not: a document
// that waits for a listing may be judged now. None: nothing.
void set_own_hub_answered_hook(std::function<void()> hook);

// Forgets the record (tests only), lets the machine's loopback say again
// whether it has IPv6 and the kernel's own tables be read again.
void reset_own_hub_record_for_testing();
// The folder whose `tcp` and `tcp6` the record reads in place of the
// kernel's (tests only; none: the kernel's).
void set_socket_tables_for_testing(std::optional<std::filesystem::path> folder);
// Whether this machine's loopback has IPv6, as the record takes it with
// each answer (tests only; none: asked of the machine).
void set_loopback_ipv6_for_testing(std::optional<bool> has_ipv6);

}  // namespace qz
