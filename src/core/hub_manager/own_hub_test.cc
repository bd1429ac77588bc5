#include "core/hub_manager/own_hub.h"

#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/platform/paths.h"
#include "core/util/text.h"
#include "core/util/timing.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_docker/docker_sandbox.h"
#include "tests/support/fake_docker/healthy_stack.h"

namespace qz {
namespace {

using test::ContainerStep;

const std::string kEngine = "unix:///fake/own-hub.sock";
const ContainerStep kRunning{.status = "running", .health = "healthy"};

const std::string kOwnFolder = "/home/u/.local/share/quorvel-hub";

// The listing's lines as the engine writes them (JSON arrays of the id, the
// ports and the folder labels), from "id ports" lines: each container made
// from `working_dir` (empty: no folder labels).
std::string listed(std::string_view shorthand, const std::string& working_dir = kOwnFolder) {
  std::string out;
  for (std::string_view line : split(shorthand, '\n')) {
    if (line.empty()) continue;
    const std::size_t blank = line.find(' ');
    const std::string id(line.substr(0, blank));
    const std::string ports(blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1));
    out += nlohmann::json::array({id, ports, working_dir, ""}).dump() + "\n";
  }
  return out;
}

std::string describe(const OwnHubPorts& p) {
  if (!p.engine_answered) return "no answer";
  std::string text;
  for (const std::string& id : p.container_ids) text += id + " ";
  text += "ports";
  for (const auto& [address, port] : p.bindings) text += fmt::format(" {}/{}", address, port);
  return text;
}

// What the engine lists is read for the bindings the checks reach: the
// stack's own form, TCP from one port to one port, on a wildcard or the
// loopback of either family.
TEST(OwnHub, ReadsOnlyTheBindingsTheChecksReach) {
  const struct {
    const char* why;
    std::string listing;
    std::string expected;
  } rows[] = {
      {"both families of a wildcard", "ab12 0.0.0.0:5003->5002/tcp, :::5003->5002/tcp\n",
       "ab12 ports 0.0.0.0/5003 ::/5003"},
      {"the loopback itself", "ab12 127.0.0.1:5003->5002/tcp\n", "ab12 ports 127.0.0.1/5003"},
      {"IPv6 written bare and in brackets", "ab12 ::1:5003->5002/tcp, [::1]:5006->5002/tcp, [::]:5004->5002/tcp\n",
       "ab12 ports ::/5004 ::1/5003 ::1/5006"},
      {"a LAN address only: another program may hold the loopback's port", "ab12 192.168.1.5:5003->5002/tcp\n",
       "ab12 ports"},
      {"another loopback address: 127.0.0.1 stays free to others", "ab12 127.0.0.2:5003->5002/tcp\n", "ab12 ports"},
      {"UDP is not the API", "ab12 0.0.0.0:5003->5002/udp\n", "ab12 ports"},
      {"no protocol", "ab12 0.0.0.0:5003->5002\n", "ab12 ports"},
      {"an address the engine never writes", "ab12 *:5003->5002/tcp\n", "ab12 ports"},
      {"no address", "ab12 5003->5002/tcp, :5004->5002/tcp\n", "ab12 ports"},
      {"leading zeros", "ab12 0.0.0.0:05003->5002/tcp, 0.0.0.0:5004->05002/tcp\n", "ab12 ports"},
      {"an empty container side", "ab12 0.0.0.0:5003->/tcp\n", "ab12 ports"},
      {"a port only exposed, not published", "ab12 5002/tcp\n", "ab12 ports"},
      {"a range is not the Hub's form", "ab12 0.0.0.0:5003-5004->5002-5003/tcp\n", "ab12 ports"},
      {"port 0 and numbers past 65535", "ab12 0.0.0.0:0->5002/tcp, 0.0.0.0:70000->5002/tcp\n", "ab12 ports"},
      {"the current and the legacy container", "ab12 0.0.0.0:5003->5002/tcp\ncd34 0.0.0.0:5004->5002/tcp\n",
       "ab12 cd34 ports 0.0.0.0/5003 0.0.0.0/5004"},
      {"a container without ports", "ab12 \n", "ab12 ports"},
      {"none runs", "", "ports"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(describe(own_hub_ports_of_listing(listed(row.listing), kOwnFolder)), row.expected) << row.why;
}

// An answer counts only from the address family, and the address, where
// the Hub's container publishes the port.
TEST(OwnHub, AnAnswerIsTheHubsOnlyWhereItsContainerPublishesThePort) {
  const struct {
    const char* why;
    std::string listing;
    std::string from;
    std::uint16_t port;
    bool reaches;
  } rows[] = {
      {"IPv4 wildcard, answered on 127.0.0.1", "a 0.0.0.0:5003->5002/tcp", "127.0.0.1", 5003, true},
      {"IPv4 wildcard, answered on another 127 address", "a 0.0.0.0:5003->5002/tcp", "127.0.0.2", 5003, true},
      {"IPv4 wildcard, answered through ::ffff:", "a 0.0.0.0:5003->5002/tcp", "::ffff:127.0.0.1", 5003, true},
      {"IPv4 wildcard, answered on ::1: any other program's", "a 0.0.0.0:5003->5002/tcp", "::1", 5003, false},
      {"IPv6 wildcard, answered on ::1", "a :::5003->5002/tcp", "::1", 5003, true},
      {"IPv6 wildcard, answered on 127.0.0.1", "a :::5003->5002/tcp", "127.0.0.1", 5003, false},
      {"127.0.0.1 alone, answered on 127.0.0.2", "a 127.0.0.1:5003->5002/tcp", "127.0.0.2", 5003, false},
      {"127.0.0.1 alone, answered on 0.0.0.0", "a 127.0.0.1:5003->5002/tcp", "0.0.0.0", 5003, true},
      {"::1 in brackets", "a [::1]:5003->5002/tcp", "[::1]", 5003, true},
      {"another port", "a 0.0.0.0:5003->5002/tcp, :::5003->5002/tcp", "127.0.0.1", 5004, false},
      {"an address off the loopback", "a 0.0.0.0:5003->5002/tcp", "192.168.1.5", 5003, false},
      {"no address", "a 0.0.0.0:5003->5002/tcp", "", 5003, false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(own_hub_ports_of_listing(listed(row.listing), kOwnFolder).reaches(row.from, row.port), row.reaches)
        << row.why;
  EXPECT_FALSE(OwnHubPorts{}.reaches("127.0.0.1", 5003)) << "an engine that did not answer";
}

// One engine call shows whether the stack's running Hub container publishes
// the port; only the stack's names count, and only running containers.
TEST(OwnHub, OneEngineCallTellsWhetherTheHubsContainerPublishesThePort) {
  const struct {
    const char* why;
    std::string name;
    ContainerStep step;
    std::string ports;
    bool engine_down;
    RecordedHubPort recorded;
  } rows[] = {
      {"the Hub's container publishes it", "qz-hub", kRunning, "0.0.0.0:5003->5002/tcp", false,
       RecordedHubPort::published},
      {"the legacy container publishes it", "qz-os-hub", kRunning, "0.0.0.0:5003->5002/tcp", false,
       RecordedHubPort::published},
      {"the Hub's container publishes another port", "qz-hub", kRunning, "0.0.0.0:5002->5002/tcp", false,
       RecordedHubPort::not_published},
      {"the Hub's container has stopped",
       "qz-hub",
       {.status = "exited", .exit_code = 0},
       "0.0.0.0:5003->5002/tcp",
       false,
       RecordedHubPort::not_running},
      {"the Hub's container is paused",
       "qz-hub",
       {.status = "paused"},
       "0.0.0.0:5003->5002/tcp",
       false,
       RecordedHubPort::not_running},
      {"a name that only holds the Hub's", "my-qz-hub-proxy", kRunning, "0.0.0.0:5003->5002/tcp", false,
       RecordedHubPort::not_running},
      {"the engine does not answer", "qz-hub", kRunning, "0.0.0.0:5003->5002/tcp", true, RecordedHubPort::unknown},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    test::DockerSandbox f;
    f.installed_hub(kEngine);
    f.docker.add_container(kEngine, row.name, {row.step}, row.ports);
    if (row.engine_down) f.docker.set_engine(kEngine, {{"down", true}});
    EXPECT_EQ(recorded_hub_port(5003), RecordedHubPort::unknown);
    EXPECT_EQ(ask_own_hub_ports().standing.reaches("127.0.0.1", 5003), row.recorded == RecordedHubPort::published);
    EXPECT_EQ(f.docker.count(), 1u) << "one engine call";
    EXPECT_EQ(recorded_hub_port(5003), row.recorded);
  }
}

// Two users may share one engine, and the Hub container running there may
// be the one another data folder's stack made: what it publishes is not
// this user's Hub. Only a container whose labels name this data folder
// counts, or one that names no folder (an older Compose); one whose labels
// cannot be read does not.
TEST(OwnHub, OnlyTheContainerThisDataFoldersStackMadeIsTheHubs) {
  const std::string other = "/home/someone-else/.local/share/quorvel-hub";
  const auto line = [](const std::string& working_dir, const std::string& config_files) {
    return nlohmann::json::array({"ab12", "0.0.0.0:5003->5002/tcp", working_dir, config_files}).dump() + "\n";
  };
  const struct {
    const char* why;
    std::string listing;
    std::string expected;
  } rows[] = {
      {"this data folder's", line(kOwnFolder, kOwnFolder + "/docker-compose.prod.yml"), "ab12 ports 0.0.0.0/5003"},
      {"this data folder's, named by its compose file alone", line("", kOwnFolder + "/docker-compose.prod.yml"),
       "ab12 ports 0.0.0.0/5003"},
      {"no folder labels (an older Compose)", line("", ""), "ab12 ports 0.0.0.0/5003"},
      {"another data folder's", line(other, other + "/docker-compose.prod.yml"), "ports"},
      {"another data folder's, named by its compose file alone", line("", other + "/docker-compose.prod.yml"), "ports"},
      {"another data folder's beside this one's legacy container",
       line(other, "") + nlohmann::json::array({"cd34", "0.0.0.0:5004->5002/tcp", kOwnFolder, ""}).dump(),
       "cd34 ports 0.0.0.0/5004"},
      {"a line that is not the listing's", "ab12 0.0.0.0:5003->5002/tcp\n", "ports"},
      {"a line with a field missing", nlohmann::json::array({"ab12", "0.0.0.0:5003->5002/tcp", ""}).dump(), "ports"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(describe(own_hub_ports_of_listing(row.listing, kOwnFolder)), row.expected) << row.why;

  // Through the engine: another data folder's Hub publishing the port is,
  // for this user, no Hub running at all.
  test::DockerSandbox f;
  f.installed_hub(kEngine);
  f.docker.add_container(kEngine, "qz-hub", {kRunning}, "0.0.0.0:5003->5002/tcp");
  f.docker.edit([&](nlohmann::json& state) {
    state["engines"][kEngine]["containers"][0]["labels"] = {{"com.docker.compose.project.working_dir", other}};
  });
  EXPECT_FALSE(ask_own_hub_ports().standing.reaches("127.0.0.1", 5003));
  EXPECT_EQ(recorded_hub_port(5003), RecordedHubPort::not_running);
  f.docker.edit([&](nlohmann::json& state) {
    state["engines"][kEngine]["containers"][0]["labels"] = {
        {"com.docker.compose.project.working_dir", hub_data_dir().string()}};
  });
  EXPECT_TRUE(ask_own_hub_ports().standing.reaches("127.0.0.1", 5003));
  EXPECT_EQ(recorded_hub_port(5003), RecordedHubPort::published);
}

const std::vector<std::string> kListing = test::hub_container_listing();

// An engine call that fails or runs past its limit proves nothing: the last
// definite answer stands until the next definite one, however long the
// engine fails. An empty listing is definite: the Hub's container is not running.
TEST(OwnHub, AnAnswerThatDidNotComeLeavesTheLastDefiniteOneStanding) {
  const test::FakeReply published{.stdout_text = listed("ab12 0.0.0.0:5003->5002/tcp", "")};
  const test::FakeReply failed{.stderr_text = "error during connect: i/o timeout\n", .exit = 1};
  const test::FakeReply timed_out{.stdout_text = listed("ab12 0.0.0.0:5003->5002/tcp", ""), .hang_seconds = 30};
  const test::FakeReply empty{.stdout_text = ""};
  const struct {
    const char* why;
    std::vector<test::FakeReply> replies;  // the first is the definite answer before
    Millis aged;                           // between the last two asks
    RecordedHubPort after;
  } rows[] = {
      {"a failed call", {published, failed}, Millis(0), RecordedHubPort::published},
      {"a timed-out call", {published, timed_out}, Millis(0), RecordedHubPort::published},
      {"one of each", {published, failed, timed_out}, Millis(0), RecordedHubPort::published},
      {"a failed call an hour later", {published, failed}, Millis(3600000), RecordedHubPort::published},
      {"an empty listing is definite", {published, empty}, Millis(0), RecordedHubPort::not_running},
      {"a definite answer after a failed call", {empty, failed, published}, Millis(0), RecordedHubPort::published},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    test::DockerSandbox f;
    f.installed_hub(kEngine);
    f.use_fake_clock();
    f.docker.answer(kListing, row.replies);
    for (std::size_t i = 0; i < row.replies.size(); ++i) {
      if (i + 1 == row.replies.size()) f.advance(row.aged);
      // Short only for the call meant to run past its limit: an answer
      // meant to come has all the time a loaded machine needs.
      waits().docker_probe_limit = row.replies[i].hang_seconds > 0 ? Millis(300) : Millis(20000);
      const OwnHubPorts told = ask_own_hub_ports().standing;
      EXPECT_EQ(told.engine_answered, recorded_hub_port(5003) != RecordedHubPort::unknown)
          << "the caller is told what the record says, ask " << i;
    }
    EXPECT_EQ(recorded_hub_port(5003), row.after);
  }
}

// Answers are ordered by when they were asked: one asked first that
// returns last never replaces the newer one, and its caller is told the
// newer one.
TEST(OwnHub, AnOlderAnswerArrivingAfterANewerOneChangesNothing) {
  test::DockerSandbox f;
  f.installed_hub(kEngine);
  const fs::path release = f.sb.root() / "release";
  // The first call, the older, says the Hub publishes the port; the newer
  // one that the Hub's container no longer runs.
  f.docker.answer(kListing, {{.stdout_text = listed("ab12 0.0.0.0:5003->5002/tcp", ""), .hold_until = release.string()},
                             {.stdout_text = ""}});
  std::future<OwnHubPorts> older = std::async(std::launch::async, [] { return ask_own_hub_ports().standing; });
  ASSERT_TRUE(test::eventually([&] { return f.docker.count({"ps"}) == 1; }));
  const OwnHubPorts newer = ask_own_hub_ports().standing;
  EXPECT_TRUE(newer.engine_answered);
  EXPECT_TRUE(newer.container_ids.empty());
  test::write_text(release, "");
  const OwnHubPorts told = older.get();
  EXPECT_TRUE(told.container_ids.empty()) << "the older call's caller is told the newer answer";
  EXPECT_EQ(recorded_hub_port(5003), RecordedHubPort::not_running);
}

std::string describe(const OwnHubVerdict& sync, bool document_waits, bool document_native) {
  const char* count = sync.count == HubCount::healthy     ? "healthy"
                      : sync.count == HubCount::unhealthy ? "unhealthy"
                                                          : "neither";
  return fmt::format("bridge {} | hand-over {} | tray {} | marker {} | count {}",
                     document_waits    ? "waits"
                     : document_native ? "admits"
                                       : "refuses",
                     sync.hand_over ? "yes" : "no", sync.connected ? "Connected" : "Disconnected",
                     sync.clears_marker ? "cleared" : "kept", count);
}

// The kernel's table of listening sockets as a test gives it: each socket
// on port 5003 (the API port of these tests) at `address` (as the kernel
// writes it: "00000000" is 0.0.0.0, "0100007F" 127.0.0.1 on this machine's
// byte order), with its owner and inode. Unreadable: no table at all.
struct KernelTables {
  struct Socket {
    std::string address;
    std::uint32_t uid;
    std::uint64_t inode;
  };
  fs::path folder;
  std::vector<Socket> sockets;
  bool readable = true;

  explicit KernelTables(fs::path at) : folder(std::move(at)) {
    write();
    set_socket_tables_for_testing(folder);
  }
  void write() const {
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (!readable) return;
    std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    for (std::size_t i = 0; i < sockets.size(); ++i)
      table += fmt::format(
          "  {:2}: {}:138B 00000000:0000 0A 00000000:00000000 00:00000000 00000000 {:5}        0 {} 1 "
          "0000000000000000 100 0 0 10 0\n",
          i, sockets[i].address, sockets[i].uid, sockets[i].inode);
    test::write_text(folder / "tcp", table);
    test::write_text(folder / "tcp6", "");
  }
};

// The one decision, from what the engine, the kernel and the probes said in
// turn, for every caller: the bridge's admission of a page on the API port
// (its document committed at 'L', else before the first listing), and the
// hand-over check, the tray, the start-failed marker and the watchdog's
// count of a caller whose own listing is the last one and whose own probe
// the last one. Listings: 'P' the Hub's container publishes the port, 'Q'
// it publishes another, 'A' only another data folder's Hub container
// publishes it, 'E' none runs, 'F' the call fails; probes: 'o' the API
// answers 2xx, 'x' it does not (a 503, or nothing at all). The kernel's
// table holds the engine's proxy at first (root, on 0.0.0.0); then 'r' it
// is replaced (another inode, root's), '+' a socket of root's is added on
// 127.0.0.1, 'u' it is replaced by a socket of another user, 'U' another
// user's is added beside it, '-' nothing listens any more, '?' the tables
// cannot be read (again, they can).
TEST(OwnHub, OneDecisionForEveryCallerFromTheListingsAndTheProbes) {
  const std::string yes = "bridge admits | hand-over yes | tray Connected | marker cleared | count healthy";
  const std::string stands = "bridge admits | hand-over yes | tray Connected | marker kept | count neither";
  const std::string proves_nothing = "bridge refuses | hand-over no | tray Disconnected | marker kept | count neither";
  const std::string not_the_hub = "bridge refuses | hand-over no | tray Disconnected | marker kept | count unhealthy";
  const struct {
    const char* why;
    std::string events;
    std::string expected;
  } rows[] = {
      {"the Hub's container publishes the port and its API answers", "Po", yes},
      {"another program on the port the Hub left", "Eo", not_the_hub},
      {"another data folder's Hub publishes the port on a shared engine", "Ao", not_the_hub},
      {"another data folder's Hub, then the engine gone", "AoFo", proves_nothing},
      {"the Hub's container publishes another port", "Qo", not_the_hub},
      {"the Hub answers unhealthy (a 503) while its container holds the port: its page keeps the bridge", "Px",
       "bridge admits | hand-over no | tray Disconnected | marker kept | count unhealthy"},
      {"a failed listing, the same socket on the port: the kept answer stands, counted neither way", "PoFo", stands},
      {"failed listings, the same socket throughout", "PoFoFoFo", stands},
      {"a 503 while the engine gives no answer voids nothing", "PoFx",
       "bridge admits | hand-over no | tray Disconnected | marker kept | count neither"},
      {"and the Hub answering again after it is the Hub", "PoFxFo", stands},
      {"the socket replaced, the engine gone", "PorFo", proves_nothing},
      {"the socket replaced before the engine went", "PoFrFo", proves_nothing},
      {"a socket added beside the Hub's, the engine gone", "Po+Fo", proves_nothing},
      {"nothing listens any more, the engine gone", "Po-Fx", proves_nothing},
      {"the void stays through more failed listings", "PorFoFoFo", proves_nothing},
      {"a new listing lifts the void and notes the new socket", "PorFoPo", yes},
      {"and the new socket then stands through failed listings", "PorPoFo", stands},
      {"another user's socket in place of the Hub's, the engine gone", "PouFo", proves_nothing},
      {"another user's socket on the port is not the Hub's, whatever the listing says", "PouPo", not_the_hub},
      {"another user's socket beside the Hub's", "PoUPo", not_the_hub},
      {"another user's socket there when the listing came", "uPo", not_the_hub},
      {"the tables unreadable: nothing is kept through a failed listing", "Po?Fo", proves_nothing},
      {"the tables unreadable: the caller's own listing still counts", "Po?Po", yes},
      {"the tables unreadable at the answer, readable since", "?Po?Fo", proves_nothing},
      {"a failed listing after 'not running' proves nothing either way", "EoFo", proves_nothing},
      {"the engine never answered", "FoFo", proves_nothing},
      {"a document committed after the last listing: judged at once by the socket there", "PoLo", yes},
      {"a document committed while the engine gives no answer: admitted at once", "PoFoLFo", stands},
      {"a document committed after the socket was replaced waits for a listing", "PorLo",
       "bridge waits | hand-over no | tray Disconnected | marker kept | count unhealthy"},
      {"and the listing since its commit admits it", "PorLPo", yes},
      {"and a failed listing since its commit does not", "PorLFo", proves_nothing},
      {"a document committed beside another user's socket is refused at once", "PoLUo", not_the_hub},
      {"a document committed in the gap: the listing since says no Hub runs", "PoLEo", not_the_hub},
      {"a document committed, and the listing since says the Hub publishes the port", "PoLPo", yes},
      {"a document committed, then an answer, then the engine gone", "LPoFo", stands},
      {"the tables unreadable: a document committed after the last listing waits for one", "?PoLo",
       "bridge waits | hand-over yes | tray Connected | marker cleared | count healthy"},
      {"the tables unreadable: the listing since its commit admits it", "?PoLPo", yes},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.why) + ": " + row.events);
    test::DockerSandbox f;
    f.installed_hub(kEngine);
    test::write_text(default_env_path(), "API_PORT=5003\n");
    waits().docker_probe_limit = Millis(2000);
    KernelTables kernel(f.sb.root() / "net");
    kernel.sockets = {{"00000000", 0, 100}};
    kernel.write();
    std::vector<test::FakeReply> replies;
    for (const char c : row.events) {
      if (c == 'P') replies.push_back({.stdout_text = listed("ab12 0.0.0.0:5003->5002/tcp, :::5003->5002/tcp", "")});
      if (c == 'Q') replies.push_back({.stdout_text = listed("ab12 0.0.0.0:5004->5002/tcp", "")});
      if (c == 'A')
        replies.push_back(
            {.stdout_text = listed("ab12 0.0.0.0:5003->5002/tcp", "/home/other/.local/share/quorvel-hub")});
      if (c == 'E') replies.push_back({.stdout_text = ""});
      if (c == 'F') replies.push_back({.stderr_text = "error during connect: i/o timeout\n", .exit = 1});
    }
    f.docker.answer(kListing, replies);
    std::uint64_t committed = 0;
    std::uint64_t inodes = 100;
    OwnHubListing last;
    bool answers = false;
    for (const char c : row.events) {
      if (c == 'L') committed = own_hub_moment();
      if (c == 'o' || c == 'x') answers = c == 'o';
      if (c == 'P' || c == 'Q' || c == 'A' || c == 'E' || c == 'F') last = ask_own_hub_ports();
      if (c == 'r') kernel.sockets = {{"00000000", 0, ++inodes}};
      if (c == '+') kernel.sockets.push_back({"0100007F", 0, ++inodes});
      if (c == 'u') kernel.sockets = {{"00000000", 65534, ++inodes}};
      if (c == 'U') kernel.sockets.push_back({"0100007F", 65534, ++inodes});
      if (c == '-') kernel.sockets.clear();
      if (c == '?') kernel.readable = !kernel.readable;
      kernel.write();
    }
    const std::string page = "http://127.0.0.1:5003/apps";
    const OwnHubVerdict sync = own_hub_verdict(5003, "127.0.0.1", last, answers);
    const std::optional<OwnHubVerdict> document = hub_page_verdict(page, committed);
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(describe(sync, hub_page_waits_for_listing(page, committed), document->native_commands), row.expected);
    EXPECT_EQ(is_unproven_hub_page(page, committed), !document->native_commands) << "the bridge's own question";
  }
}

// The window leaves a page on the API port only where the record says the
// Hub's container is not there, or the kernel says the sockets that held
// the port at the engine's last answer hold it no more while the engine
// says nothing, or another user listens there; an unhealthy answer of the
// Hub's moves nothing, and tables that cannot be read move nothing either.
TEST(OwnHub, TheWindowLeavesTheHubsPageOnlyOnTheRecordOrTheKernelsWord) {
  const struct {
    const char* why;
    std::string events;  // as in the table above, without probes
    std::optional<DisownedHubPage> disowned;
  } rows[] = {
      {"the Hub's container publishes the port", "P", std::nullopt},
      {"the engine gone, the same socket", "PF", std::nullopt},
      {"the engine gone, the socket replaced", "PFr", DisownedHubPage::holders_gone},
      {"the engine gone, nothing listens", "PF-", DisownedHubPage::holders_gone},
      {"the engine gone, a socket added", "PF+", DisownedHubPage::holders_gone},
      {"the engine gone, another user's socket in place", "PFu", DisownedHubPage::other_user},
      {"another user's socket beside the Hub's, whatever the listing says", "UP", DisownedHubPage::other_user},
      {"the socket replaced, the engine answering since", "PrP", std::nullopt},
      {"the engine gone, the tables unreadable", "PF?", std::nullopt},
      {"no Hub container runs", "E", DisownedHubPage::not_running},
      {"the Hub's container publishes another port", "Q", DisownedHubPage::not_published},
      {"the engine never answered, the socket replaced", "Fr", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.why) + ": " + row.events);
    test::DockerSandbox f;
    f.installed_hub(kEngine);
    test::write_text(default_env_path(), "API_PORT=5003\n");
    waits().docker_probe_limit = Millis(2000);
    KernelTables kernel(f.sb.root() / "net");
    kernel.sockets = {{"00000000", 0, 100}};
    kernel.write();
    std::vector<test::FakeReply> replies;
    for (const char c : row.events) {
      if (c == 'P') replies.push_back({.stdout_text = listed("ab12 0.0.0.0:5003->5002/tcp", "")});
      if (c == 'Q') replies.push_back({.stdout_text = listed("ab12 0.0.0.0:5004->5002/tcp", "")});
      if (c == 'E') replies.push_back({.stdout_text = ""});
      if (c == 'F') replies.push_back({.stderr_text = "error during connect: i/o timeout\n", .exit = 1});
    }
    f.docker.answer(kListing, replies);
    for (const char c : row.events) {
      if (c == 'P' || c == 'Q' || c == 'E' || c == 'F') ask_own_hub_ports();
      if (c == 'r') kernel.sockets = {{"00000000", 0, 101}};
      if (c == '+') kernel.sockets.push_back({"0100007F", 0, 102});
      if (c == 'u') kernel.sockets = {{"00000000", 65534, 103}};
      if (c == 'U') kernel.sockets.push_back({"0100007F", 65534, 104});
      if (c == '-') kernel.sockets.clear();
      if (c == '?') kernel.readable = false;
      kernel.write();
    }
    EXPECT_EQ(disowned_hub_page("http://127.0.0.1:5003/apps"), row.disowned);
  }
}

// The kernel's witness is asked where the page's host reaches the port: a
// socket elsewhere on the port (another loopback address, the other family
// for a page on 127.0.0.1) neither voids the answer nor refuses the page;
// on "localhost" both families count where the loopback has IPv6.
TEST(OwnHub, TheKernelIsAskedWhereThePagesHostReachesThePort) {
  const std::string v6_loopback = "00000000000000000000000001000000";
  const std::string v6_any = "00000000000000000000000000000000";
  const struct {
    const char* why;
    std::string page;
    std::string tcp6_address;  // where another user's socket appears after the answer
    bool admitted;
  } rows[] = {
      {"another user on ::1, the page on 127.0.0.1", "http://127.0.0.1:5003/", v6_loopback, true},
      {"another user on ::1, the page on localhost", "http://localhost:5003/", v6_loopback, false},
      {"another user on ::1, the page on [::1]", "http://[::1]:5003/", v6_loopback, false},
      {"another user on the IPv6 wildcard, which may take IPv4 too", "http://127.0.0.1:5003/", v6_any, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    test::DockerSandbox f;
    f.installed_hub(kEngine);
    test::write_text(default_env_path(), "API_PORT=5003\n");
    set_loopback_ipv6_for_testing(true);
    KernelTables kernel(f.sb.root() / "net");
    kernel.sockets = {{"00000000", 0, 100}};
    kernel.write();
    f.docker.add_container(kEngine, "qz-hub", {kRunning}, "0.0.0.0:5003->5002/tcp, :::5003->5002/tcp");
    ask_own_hub_ports();
    f.docker.set_engine(kEngine, {{"down", true}});
    ask_own_hub_ports();
    test::write_text(kernel.folder / "tcp6",
                     fmt::format("  sl  local_address remote_address st\n   0: {}:138B {}:0000 0A 00000000:00000000 "
                                 "00:00000000 00000000 65534        0 555 1 0000000000000000 100 0 0 10 0\n",
                                 row.tcp6_address, v6_any));
    EXPECT_EQ(is_unproven_hub_page(row.page, 0), !row.admitted);
  }
}

// The window's admission and its following read the record: a loopback
// page on the API port is the Hub's only while the record shows its
// container publishing that port where the page's host reaches it (both
// families for "localhost"); the window leaves it only when the record
// shows none does.
TEST(OwnHub, LoopbackPagesAreTheHubsOnlyWhileItsContainerPublishesThePort) {
  enum class Record { never_asked, ipv4, both_families, nothing_runs, engine_down, engine_down_after_ipv4 };
  const struct {
    const char* why;
    Record record;
    bool stack_dev;
    std::string page;
    bool unproven;
    bool disowned;
  } rows[] = {
      {"the Hub on its port", Record::ipv4, false, "http://127.0.0.1:5003/apps", false, false},
      {"the Hub under its name, on both families", Record::both_families, false, "http://localhost:5003/", false,
       false},
      {"under its name with IPv4 alone: ::1 is any program's", Record::ipv4, false, "http://localhost:5003/", true,
       true},
      {"[::1] with IPv4 alone", Record::ipv4, false, "http://[::1]:5003/", true, true},
      {"[::1] on both families", Record::both_families, false, "http://[::1]:5003/", false, false},
      {"another program on the port the Hub left", Record::nothing_runs, false, "http://127.0.0.1:5003/", true, true},
      {"not asked yet: not proven, nothing moves", Record::never_asked, false, "http://127.0.0.1:5003/", true, false},
      {"the engine failed: not proven, nothing moves", Record::engine_down, false, "http://127.0.0.1:5003/", true,
       false},
      {"the engine failed after a definite answer: it stands", Record::engine_down_after_ipv4, false,
       "http://127.0.0.1:5003/", false, false},
      {"off the API port, whatever the record", Record::ipv4, false, "http://127.0.0.1:5004/", true, true},
      // Outside stack-dev mode the development port is any local program's.
      {"the development port", Record::nothing_runs, false, "http://127.0.0.1:5005/", true, true},
      {"stack-dev: the development port", Record::nothing_runs, true, "http://127.0.0.1:5005/", false, false},
      {"the start page", Record::nothing_runs, false, "qzapp://localhost/index.html", false, false},
      {"a Hub of the network", Record::nothing_runs, false, "http://hub.lan:5003/", false, false},
      {"stack-dev: the developer's stack keeps the port rule", Record::nothing_runs, true, "http://127.0.0.1:5003/",
       false, false},
      {"stack-dev off the API port", Record::nothing_runs, true, "http://127.0.0.1:5004/", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    test::DockerSandbox f;
    // No socket on the port, now or at the answer.
    const KernelTables kernel(f.sb.root() / "net");
    f.installed_hub(kEngine);
    test::write_text(default_env_path(), "API_PORT=5003\n");
    // A machine whose loopback has both families, whatever this one has.
    set_loopback_ipv6_for_testing(true);
    if (row.record == Record::ipv4 || row.record == Record::engine_down_after_ipv4)
      f.docker.add_container(kEngine, "qz-hub", {kRunning}, "0.0.0.0:5003->5002/tcp");
    if (row.record == Record::both_families)
      f.docker.add_container(kEngine, "qz-hub", {kRunning}, "0.0.0.0:5003->5002/tcp, :::5003->5002/tcp");
    if (row.record == Record::engine_down_after_ipv4) ask_own_hub_ports();
    if (row.record == Record::engine_down || row.record == Record::engine_down_after_ipv4)
      f.docker.set_engine(kEngine, {{"down", true}});
    if (row.record != Record::never_asked) ask_own_hub_ports();
    if (row.stack_dev) f.sb.set_env("QZ_HUB_STACK_DEV", "1");
    const std::size_t calls = f.docker.count();
    // A document loaded before the first ask.
    EXPECT_EQ(is_unproven_hub_page(row.page, 0), row.unproven);
    EXPECT_EQ(is_disowned_hub_page(row.page), row.disowned);
    EXPECT_EQ(f.docker.count(), calls) << "the record is read, the engine not asked";
  }
}

// A page on "localhost" may land on either family where this machine's
// loopback has IPv6, so both must be the Hub's there; where it has none
// (lo's IPv6 switched off, or no ::1), the client reaches IPv4 alone, and
// an engine publishing on 0.0.0.0 alone is the only listener it finds.
TEST(OwnHub, LocalhostNeedsTheIpv6LoopbackOnlyWhereThisMachineHasIt) {
  const struct {
    const char* why;
    std::string ports;
    bool loopback_ipv6;
    std::string page;
    bool admitted;
  } rows[] = {
      {"IPv4 alone, the loopback has IPv6: ::1 is any program's", "0.0.0.0:5003->5002/tcp", true,
       "http://localhost:5003/", false},
      {"IPv4 alone, no IPv6 on the loopback", "0.0.0.0:5003->5002/tcp", false, "http://localhost:5003/", true},
      {"both families, with IPv6", "0.0.0.0:5003->5002/tcp, :::5003->5002/tcp", true, "http://localhost:5003/", true},
      {"both families, without IPv6", "0.0.0.0:5003->5002/tcp, :::5003->5002/tcp", false, "http://localhost:5003/",
       true},
      {"IPv6 alone, without IPv6 on the loopback", ":::5003->5002/tcp", false, "http://localhost:5003/", false},
      {"127.0.0.1 itself, without IPv6", "127.0.0.1:5003->5002/tcp", false, "http://localhost:5003/", true},
      {"[::1] named, IPv4 alone, without IPv6", "0.0.0.0:5003->5002/tcp", false, "http://[::1]:5003/", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    test::DockerSandbox f;
    // No socket on the port, now or at the answer.
    const KernelTables kernel(f.sb.root() / "net");
    f.installed_hub(kEngine);
    test::write_text(default_env_path(), "API_PORT=5003\n");
    set_loopback_ipv6_for_testing(row.loopback_ipv6);
    f.docker.add_container(kEngine, "qz-hub", {kRunning}, row.ports);
    const std::uint64_t load_began = own_hub_moment();
    ask_own_hub_ports();
    EXPECT_EQ(is_unproven_hub_page(row.page, load_began), !row.admitted);
    EXPECT_EQ(is_disowned_hub_page(row.page), !row.admitted);
  }
}

// An API port set to the development stack's is the Hub's port like any
// other: what answers there is the Hub's only while its container publishes
// it.
TEST(OwnHub, AnApiPortOnTheDevelopmentPortNeedsTheHubsContainerToo) {
  for (const bool published : {false, true}) {
    SCOPED_TRACE(published ? "published" : "not published");
    test::DockerSandbox f;
    // No socket on the port, now or at the answer.
    const KernelTables kernel(f.sb.root() / "net");
    f.installed_hub(kEngine);
    test::write_text(default_env_path(), "API_PORT=5005\n");
    if (published) f.docker.add_container(kEngine, "qz-hub", {kRunning}, "0.0.0.0:5005->5002/tcp");
    ask_own_hub_ports();
    EXPECT_EQ(is_unproven_hub_page("http://127.0.0.1:5005/", 0), !published);
    EXPECT_EQ(is_disowned_hub_page("http://127.0.0.1:5005/"), !published);
  }
}

}  // namespace
}  // namespace qz
