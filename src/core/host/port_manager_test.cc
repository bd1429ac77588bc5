/*
 * Drives the port resolver and its helper pieces against invented hosts, then the real port probe
 * against sockets the tests open. The resolver tests build a sandbox with a fake docker engine,
 * put an environment file in its data folder, pass a probe that refuses chosen ports, and compare
 * the returned ports, the notes and the bytes left on disk. The probe tests need real listeners,
 * and one of them forks a child that gives up root. Expected ports are given in the order of
 * HOST_PORT_SPECS, while keys a rewrite adds to the file come in string order, so the two
 * sequences differ.
 */
#include "core/host/port_manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/desktop_log.h"
#include "tests/support/fake_docker/docker_sandbox.h"

namespace qz {
namespace {

using test::DockerSandbox;
using test::log_entries;
using test::read_text;
using test::write_text;

// The sandbox environment and the fake engine must carry the same address; the own-container test
// also checks that the docker call was sent to it.
const std::string kEngine = "unix:///fake/docker.sock";
// The four keys that are not web ports, at their defaults. A file holding them is treated as
// already resolved, so web ports moved earlier are kept; a file with only a web line is treated as
// fresh and loses that value.
const std::string kServiceLines =
    "API_PORT=5002\nPOSTGRES_PORT=6543\nRABBITMQ_PORT=5001\nTRAEFIK_DASHBOARD_PORT=8080\n";

// A host where the listed ports are held by other programs; it records
// every port it was asked about.
struct FakeHost {
  // Read when the probe runs, not when it is made, so a test may change it between two searches
  // that share one probe.
  std::set<std::uint16_t> taken;
  // In order of asking and with repeats, so tests can count the candidates and prove that some
  // ports were settled without the probe.
  std::vector<std::uint16_t> asked;

  // The lambda keeps a pointer to this object, which must therefore outlive the probe. It returns
  // plain text, which converts to a PortRefusal whose `held` defaults to true, so this fake always
  // blames a listener; a refusal that is not held needs a probe of its own.
  PortProbe probe() {
    return [this](std::uint16_t port) -> std::optional<std::string> {
      asked.push_back(port);
      if (taken.contains(port)) return "Address already in use (os error 98)";
      return std::nullopt;
    };
  }
};

// Tests create this as a local variable instead of using it as a gtest fixture, so each row of a
// table can start from its own engine, data folder and log. The environment file is not created
// here, because its absence is one of the cases.
struct PortTest : DockerSandbox {
  PortTest() {
    sb.set_env("QZ_HUB_DOCKER_HOST", kEngine);
    docker.add_engine(kEngine);
    std::filesystem::create_directories(sb.data_dir());
  }
  std::filesystem::path env_file() const { return sb.data_dir() / ".env.dev"; }
};

// Pairs the values with HOST_PORT_SPECS by position: HTTP, HTTPS, API, POSTGRES, RABBITMQ,
// TRAEFIK_DASHBOARD. Callers must pass six values, since `v[i]` is not range checked and a shorter
// list would be read past its end.
std::map<std::string, std::uint16_t> ports_of(std::initializer_list<std::uint16_t> p) {
  const std::vector<std::uint16_t> v(p);
  std::map<std::string, std::uint16_t> m;
  for (std::size_t i = 0; i < HOST_PORT_SPECS.size(); ++i) m[std::string(HOST_PORT_SPECS[i].key)] = v[i];
  return m;
}

// The "=" decides, not the value: an empty or unreadable value still makes a port line, so such
// lines are stripped and carried over like good ones. HTTP_PORTS fails because the "=" must follow
// the key directly.
TEST(HostPortLines, RecognisedOnlyAtTheLineStartWithAValue) {
  const struct {
    std::string line;
    bool port_line;
  } cases[] = {
      {"HTTP_PORT=80", true},
      {"TRAEFIK_DASHBOARD_PORT=1", true},
      {"API_PORT=", true},
      {"API_PORT=x", true},
      {"HTTP_PORT", false},
      {" HTTP_PORT=80", false},
      {"HTTP_PORTS=80", false},
      {"XAPI_PORT=1", false},
      {"http_port=80", false},
      {"# HTTP_PORT=80", false},
      {"", false},
      {"DOMAIN=x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_host_port_line(c.line), c.port_line) << c.line;
}

// A line runs up to its line feed, so the carriage return of a removed CRLF line goes with it
// while the one after A=1 stays. A last line without a line feed does not gain one.
TEST(HostPortLines, StripKeepsEveryOtherLineExactly) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"A=1\nHTTP_PORT=80\nB=2\n", "A=1\nB=2\n"},
      {"A=1\r\nAPI_PORT=5002\r\n\n# c\nB=2", "A=1\r\n\n# c\nB=2"},
      {"HTTPS_PORT=443", ""},
      {" API_PORT=1\nAPI_PORTX=2\n", " API_PORT=1\nAPI_PORTX=2\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_host_port_lines(c.in), c.out) << c.in;
}

// The last old line, API_PORT=5003, has no line feed and still gets one. A missing line feed after
// A=1 is added first, or the port line would be glued to that value; empty content gets no leading
// blank line.
TEST(HostPortLines, AppendKeepsTheOldPortLinesInTheirOrder) {
  EXPECT_EQ(append_host_port_lines("A=1\nB=2\n", "X=1\nHTTPS_PORT=8443\nY=2\nAPI_PORT=5003"),
            "A=1\nB=2\nHTTPS_PORT=8443\nAPI_PORT=5003\n");
  EXPECT_EQ(append_host_port_lines("A=1", "HTTP_PORT=8880\n"), "A=1\nHTTP_PORT=8880\n");
  EXPECT_EQ(append_host_port_lines("A=1\n", "B=2\n"), "A=1\n");
  EXPECT_EQ(append_host_port_lines("", ""), "");
}

// The last colon before the arrow is what makes `:::80->80/tcp` read as 80, and the set merges it
// with the IPv4 mapping of the same port. A range leaves "8000-8001", which is no number; 70000 is
// too large, 0 is no usable port, and `->1/tcp` has no colon. A leading plus sign is accepted.
TEST(PublishedPorts, ReadsTheHostSideOfEveryMapping) {
  const struct {
    std::string listing;
    std::set<std::uint16_t> ports;
  } cases[] = {
      {"0.0.0.0:8080->80/tcp", {8080}},
      {"0.0.0.0:80->80/tcp, :::80->80/tcp, 0.0.0.0:443->443/tcp\n127.0.0.1:5002->5002/tcp\n", {80, 443, 5002}},
      {"5432/tcp", {}},
      {"0.0.0.0:8000-8001->8000-8001/tcp", {}},
      {"*:+6543->5432/tcp", {6543}},
      {"0.0.0.0:70000->1/tcp, 0.0.0.0:x->1/tcp, ->1/tcp, 0.0.0.0:0->1/tcp", {}},
      {"\n\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(published_ports_in_listing(c.listing), c.ports) << c.listing;
}

// A search that fails still reports the last port it tried: 5102 after 5002 to 5102, and 65535
// when the range is cut short. The upper limit matters because a 16-bit port would otherwise wrap
// round to 0.
TEST(FindPortNear, TriesAHundredAndOneCandidatesNeverPast65535) {
  FakeHost host;
  for (std::uint32_t p = 5002; p <= 5102; ++p) host.taken.insert(static_cast<std::uint16_t>(p));
  PortAvailability availability{{}, host.probe()};
  EXPECT_EQ(find_port_near(5002, availability, {}), (PortSearch{false, 5102}));
  EXPECT_EQ(host.asked.size(), 101u);

  host.asked.clear();
  host.taken.clear();
  // The counter is 32 bits wide since a 16-bit one could never exceed 65535 and the loop would not
  // end. From 65500 to 65535 there are 36 candidates, which is the count expected below.
  for (std::uint32_t p = 65500; p <= 65535; ++p) host.taken.insert(static_cast<std::uint16_t>(p));
  EXPECT_EQ(find_port_near(65500, availability, {}), (PortSearch{false, 65535}));
  EXPECT_EQ(host.asked.front(), 65500);
  EXPECT_EQ(host.asked.back(), 65535);
  EXPECT_EQ(host.asked.size(), 36u);

  // Taken by an earlier key of the pass, or by someone else; the stack's own
  // port is free without asking.
  host.asked.clear();
  // 7000 and 7002 are passed as assigned and skipped unasked, 7001 is asked and refused, and 7003
  // is accepted as the stack's own although the host holds it. Only 7001 therefore reaches the
  // probe.
  availability.own_ports = {7003};
  host.taken = {7001, 7003};
  EXPECT_EQ(find_port_near(7000, availability, {7000, 7002}), (PortSearch{true, 7003}));
  EXPECT_EQ(host.asked, (std::vector<std::uint16_t>{7001}));
}

// An empty `file` means that no file is created. Without `written`, a row that had a file must
// find it unchanged; a row that had none only gets the general check of the chosen lines at the
// end of the loop.
struct ResolveCase {
  std::string name;
  std::string file;  // "" with exists=false: no file
  std::set<std::uint16_t> taken;
  std::map<std::string, std::uint16_t> ports;
  std::vector<std::string> notes;
  std::optional<std::string> written;  // none: the file must stay as it was
};

// Covers both ways of choosing. A fresh file starts from the defaults; an existing one keeps its
// ports while they are free, and a refused port goes back to its default when that is free,
// otherwise on to a search. A web port searches from its own fallback: with 9443, 443 and 8443
// refused, HTTPS_PORT ends at 8444.
TEST(ResolveHostPorts, ChoosesKeepsMovesAndRestores) {
  const std::string d = "\u2014";
  // Existing lines are rewritten where they stand and missing keys are added in string order, in
  // which HTTPS_PORT precedes HTTP_PORT because "S" sorts before "_". In the row with two
  // searches, 5002 moves to 5003; 5001 then meets 5002 refused and 5003 assigned, and takes 5004.
  // In the duplicate row API_PORT comes first and keeps 6000, so POSTGRES_PORT must leave it and
  // returns to 6543. " 5010=x" reads as 5010, and the later API_PORT line is ignored.
  const ResolveCase cases[] = {
      {"fresh, all free",
       "A=1\n",
       {},
       ports_of({80, 443, 5002, 6543, 5001, 8080}),
       {},
       "A=1\nAPI_PORT=5002\nHTTPS_PORT=443\nHTTP_PORT=80\nPOSTGRES_PORT=6543\nRABBITMQ_PORT=5001\n"
       "TRAEFIK_DASHBOARD_PORT=8080\n"},
      {"fresh, 80 taken",
       "",
       {80},
       ports_of({8880, 443, 5002, 6543, 5001, 8080}),
       {"Port 80 (HTTP_PORT) occupied by another process " + d +
        " using host port 8880 (Public Web via Cloudflare is unaffected)"},
       std::nullopt},
      {"fresh, 5002 taken",
       "",
       {5002},
       ports_of({80, 443, 5003, 6543, 5001, 8080}),
       {"Port 5002 (API_PORT) occupied " + d + " using 5003 instead"},
       std::nullopt},
      {"moved web port still free stays",
       "HTTP_PORT=8880\n" + kServiceLines,
       {},
       ports_of({8880, 443, 5002, 6543, 5001, 8080}),
       {},
       "HTTP_PORT=8880\n" + kServiceLines},
      {"moved web port taken, default free again",
       "HTTP_PORT=8880\nHTTPS_PORT=443\n" + kServiceLines,
       {8880},
       ports_of({80, 443, 5002, 6543, 5001, 8080}),
       {"Port 8880 (HTTP_PORT) occupied " + d + " restored default host port 80"},
       "HTTP_PORT=80\nHTTPS_PORT=443\n" + kServiceLines},
      {"web port and default taken",
       "HTTPS_PORT=9443\n" + kServiceLines,
       {9443, 443, 8443},
       ports_of({80, 8444, 5002, 6543, 5001, 8080}),
       {"Port 9443 (HTTPS_PORT) occupied by another process " + d +
        " using host port 8444 (Public Web via Cloudflare is unaffected)"},
       "HTTPS_PORT=8444\n" + kServiceLines + "HTTP_PORT=80\n"},
      {"moved service port taken, default free",
       "API_PORT=5003\nPOSTGRES_PORT=6543\n",
       {5003},
       ports_of({80, 443, 5002, 6543, 5001, 8080}),
       {"Port 5003 (API_PORT) now occupied " + d + " reassigned to 5002"},
       "API_PORT=5002\nPOSTGRES_PORT=6543\nHTTPS_PORT=443\nHTTP_PORT=80\nRABBITMQ_PORT=5001\n"
       "TRAEFIK_DASHBOARD_PORT=8080\n"},
      {"only a web line counts as fresh",
       "HTTP_PORT=8081\n",
       {},
       ports_of({80, 443, 5002, 6543, 5001, 8080}),
       {},
       "HTTP_PORT=80\nAPI_PORT=5002\nHTTPS_PORT=443\nPOSTGRES_PORT=6543\nRABBITMQ_PORT=5001\n"
       "TRAEFIK_DASHBOARD_PORT=8080\n"},
      // Compose would publish these as written (0: a random port), so the
      // file gets the ports the resolution reports.
      {"unreadable values mean the default, written back",
       "API_PORT=abc\nPOSTGRES_PORT=0\nRABBITMQ_PORT=70000\nHTTP_PORT=-1\n",
       {},
       ports_of({80, 443, 5002, 6543, 5001, 8080}),
       {"HTTP_PORT in the environment file is not a usable port " + d + " treating it as the default 80",
        "API_PORT in the environment file is not a usable port " + d + " treating it as the default 5002",
        "POSTGRES_PORT in the environment file is not a usable port " + d + " treating it as the default 6543",
        "RABBITMQ_PORT in the environment file is not a usable port " + d + " treating it as the default 5001"},
       "API_PORT=5002\nPOSTGRES_PORT=6543\nRABBITMQ_PORT=5001\nHTTP_PORT=80\nHTTPS_PORT=443\n"
       "TRAEFIK_DASHBOARD_PORT=8080\n"},
      {"port 0 alone, its default taken",
       "POSTGRES_PORT=0\nAPI_PORT=5002\n",
       {6543},
       ports_of({80, 443, 5002, 6544, 5001, 8080}),
       {"POSTGRES_PORT in the environment file is not a usable port " + d + " treating it as the default 6543",
        "Port 6543 (POSTGRES_PORT) now occupied " + d + " reassigned to 6544"},
       "POSTGRES_PORT=6544\nAPI_PORT=5002\nHTTPS_PORT=443\nHTTP_PORT=80\nRABBITMQ_PORT=5001\n"
       "TRAEFIK_DASHBOARD_PORT=8080\n"},
      {"the first line wins, up to a further =",
       "API_PORT= 5010=x\nAPI_PORT=5020\nPOSTGRES_PORT=+6543\n",
       {},
       ports_of({80, 443, 5010, 6543, 5001, 8080}),
       {},
       std::nullopt},
      {"two searches never meet on one port",
       "",
       {5002, 5001},
       ports_of({80, 443, 5003, 6543, 5004, 8080}),
       {"Port 5002 (API_PORT) occupied " + d + " using 5003 instead",
        "Port 5001 (RABBITMQ_PORT) occupied " + d + " using 5004 instead"},
       std::nullopt},
      {"an existing duplicate is moved",
       "API_PORT=6000\nPOSTGRES_PORT=6000\n",
       {5002},
       ports_of({80, 443, 6000, 6543, 5001, 8080}),
       {"Port 6000 (POSTGRES_PORT) now occupied " + d + " reassigned to 6543"},
       "API_PORT=6000\nPOSTGRES_PORT=6543\nHTTPS_PORT=443\nHTTP_PORT=80\nRABBITMQ_PORT=5001\n"
       "TRAEFIK_DASHBOARD_PORT=8080\n"},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.name);
    PortTest t;
    const bool had_file = !c.file.empty();
    if (had_file) write_text(t.env_file(), c.file);
    FakeHost host{c.taken, {}};
    const Result<PortResolution> r = resolve_host_ports(t.env_file(), host.probe());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->ports, c.ports);
    EXPECT_EQ(r->notes, c.notes);
    EXPECT_TRUE(r->warnings.empty());
    if (c.written) {
      EXPECT_EQ(read_text(t.env_file()), *c.written);
    } else if (had_file) {
      EXPECT_EQ(read_text(t.env_file()), c.file);
    }
    // Whatever was written is a complete set of the chosen ports.
    if (std::filesystem::exists(t.env_file()) && read_text(t.env_file()) != c.file) {
      // Rows without a file compare against an empty text, so a newly created file is checked here
      // as well. The mode must be owner-only whatever the file had before, and the line feed in
      // the searched text keeps port 80 from matching a line with 8080 or 800.
      struct stat st;
      ASSERT_EQ(::stat(t.env_file().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      for (const auto& [key, port] : c.ports) {
        EXPECT_NE(read_text(t.env_file()).find(key + "=" + std::to_string(port) + "\n"), std::string::npos) << key;
      }
    }
  }
}

TEST(ResolveHostPorts, UnchangedChoiceWritesNothing) {
  PortTest t;
  // Lacks HTTP_PORT and HTTPS_PORT, and is widened: still not written.
  write_text(t.env_file(), kServiceLines);
  ::chmod(t.env_file().c_str(), 0644);
  struct stat before;
  ASSERT_EQ(::stat(t.env_file().c_str(), &before), 0);
  FakeHost host;
  const Result<PortResolution> r = resolve_host_ports(t.env_file(), host.probe());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ports, ports_of({80, 443, 5002, 6543, 5001, 8080}));
  struct stat after;
  ASSERT_EQ(::stat(t.env_file().c_str(), &after), 0);
  // A rewrite replaces the file and would give it another inode, so an equal inode proves that not
  // even identical bytes were written. The absent web keys were resolved to 80 and 443, and that
  // alone is no change.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0644u);
  EXPECT_EQ(read_text(t.env_file()), kServiceLines);
}

TEST(ResolveHostPorts, TheStacksOwnPublishedPortsCountAsFreeByExactName) {
  PortTest t;
  const std::string e = kEngine;
  t.docker.add_container(e, "traefik", {{.status = "running"}}, "0.0.0.0:80->80/tcp, :::80->80/tcp");
  t.docker.add_container(e, "qz-hub", {{.status = "restarting"}}, "127.0.0.1:5002->5002/tcp");
  // Not ours: a name that merely contains one of ours, and a stopped one.
  t.docker.add_container(e, "my-traefik-proxy", {{.status = "running"}}, "0.0.0.0:443->443/tcp");
  t.docker.add_container(e, "qz-hub-db", {{.status = "exited"}}, "0.0.0.0:6543->5432/tcp");
  write_text(t.env_file(), "HTTP_PORT=80\nHTTPS_PORT=443\n" + kServiceLines);
  // The probe refuses all four ports, so only the container listing can rescue one. 80 and 5002
  // belong to running or restarting containers of the stack and stay; 443 moves to its fallback
  // 8443 and 6543 to 6544.
  FakeHost host{{80, 443, 5002, 6543}, {}};
  const Result<PortResolution> r = resolve_host_ports(t.env_file(), host.probe());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->ports, ports_of({80, 8443, 5002, 6544, 5001, 8080}));
  // No bind is tried for a port the stack holds.
  EXPECT_EQ(std::count(host.asked.begin(), host.asked.end(), 80), 0);
  EXPECT_EQ(std::count(host.asked.begin(), host.asked.end(), 5002), 0);

  const std::vector<test::FakeDockerCall> calls = t.docker.calls();
  // One `docker ps` serves the whole resolution. Docker's name filter matches parts of names,
  // hence the ^ and $ anchors; filters with the same key are alternatives, while name and status
  // must both match.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"ps",
                                                     "--format",
                                                     "{{.Ports}}",
                                                     "--filter",
                                                     "name=^qz-hub$",
                                                     "--filter",
                                                     "name=^qz-os-hub$",
                                                     "--filter",
                                                     "name=^qz-hub-db$",
                                                     "--filter",
                                                     "name=^qz-hub-queue$",
                                                     "--filter",
                                                     "name=^qz-os-hub-queue$",
                                                     "--filter",
                                                     "name=^traefik$",
                                                     "--filter",
                                                     "name=^cloudflared$",
                                                     "--filter",
                                                     "name=^hub-tailscale$",
                                                     "--filter",
                                                     "status=running",
                                                     "--filter",
                                                     "status=restarting"}));
  EXPECT_EQ(calls[0].docker_host, kEngine);
}

// Two different failures: docker runs and exits with 1, or it cannot be started at all. Either way
// the own ports are unknown and the probe alone decides. The logged error text is trimmed of its
// surrounding blanks and line feed.
TEST(ResolveHostPorts, APortListingThatFailsIsLoggedAndTheResolutionGoesOn) {
  const struct {
    std::vector<test::FakeReply> replies;
    bool missing_docker;
    std::string entry;
  } cases[] = {
      {{{.stderr_text = "  Error response from daemon: boom \n", .exit = 1}},
       false,
       "port_manager: docker ps for port discovery exited with 1: Error response from daemon: boom"},
      {{}, true, "port_manager: docker ps for port discovery failed: Exec format error (os error 8)"},
  };
  for (const auto& c : cases) {
    PortTest t;
    if (c.missing_docker) {
      // A `docker` that cannot be executed at all.
      std::filesystem::remove(t.sb.bin() / "docker");
      // The bytes are neither a known executable format nor a script with an interpreter line, so
      // starting the program fails with "Exec format error" instead of "not found".
      t.sb.add_program("docker", "\x01\x02 not a program\n");
    } else {
      t.docker.answer_prefix({"ps"}, c.replies);
    }
    FakeHost host;
    const Result<PortResolution> r = resolve_host_ports(t.env_file(), host.probe());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->ports, ports_of({80, 443, 5002, 6543, 5001, 8080}));
    EXPECT_EQ(log_entries(t.sb.data_dir()), (std::vector<std::string>{c.entry}));
  }
}

// The ports from `start` on, `n` of them, plus `more`.
std::set<std::uint16_t> run_of(std::uint16_t start, std::uint32_t n, std::set<std::uint16_t> more = {}) {
  // The end is not included: a start of 8880 and a length of 101 gives 8880 to 8980, exactly the
  // candidates of one search. The counter is wider than a port so that the sum with `n` cannot
  // wrap.
  for (std::uint32_t p = start; p < start + n; ++p) more.insert(static_cast<std::uint16_t>(p));
  return more;
}

// Each row blocks the key's default and its whole search range. The 102 ports from 6543 cover the
// default and the 101 after it, so a search starting at either 6543 or 6544 runs dry.
// POSTGRES_PORT fails only after earlier keys were given ports, which shows that a partial choice
// is not written. The web message differs between a fresh file and an existing one.
TEST(ResolveHostPorts, NoPortLeftFailsAndWritesNothing) {
  const struct {
    std::string file;
    std::set<std::uint16_t> taken;
    std::string error;
  } cases[] = {
      {"", run_of(8880, 101, {80}),
       "Cannot find available host port near 8880 for HTTP_PORT (default 80 is unavailable)"},
      {kServiceLines + "HTTPS_PORT=9000\n", run_of(8443, 101, {9000, 443}),
       "Cannot find available host port near 8443 for HTTPS_PORT (443 is unavailable)"},
      {"", run_of(6543, 102), "Cannot find available port near 6543 for POSTGRES_PORT"},
      {"API_PORT=7000\nPOSTGRES_PORT=6543\nRABBITMQ_PORT=5001\nTRAEFIK_DASHBOARD_PORT=8080\n", run_of(5001, 101),
       "Cannot find available port near 5001 for RABBITMQ_PORT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    PortTest t;
    if (!c.file.empty()) write_text(t.env_file(), c.file);
    FakeHost host{c.taken, {}};
    const Result<PortResolution> r = resolve_host_ports(t.env_file(), host.probe());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(read_text(t.env_file()), c.file);
  }
}

// The file holds the stack's secrets: a reader that opened it before the
// rewrite still reads all of the old content, so no moment exists at which
// the path holds part of it.
TEST(ResolveHostPorts, ReplacesTheFileInsteadOfRewritingItInPlace) {
  PortTest t;
  write_text(t.env_file(), "JWT_SECRET=s\n");
  // The descriptor stays tied to the old inode. Had the rewrite truncated or overwritten the file
  // in place, the read below would show the new content or a part of it.
  const int fd = ::open(t.env_file().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FakeHost host;
  ASSERT_TRUE(resolve_host_ports(t.env_file(), host.probe()).ok());
  char buf[32] = {};
  // 13 is the length of "JWT_SECRET=s" with its line feed; a larger count would mean that port
  // lines had reached the old file. One byte of the zeroed buffer is left unread so that it ends
  // as a C string.
  EXPECT_EQ(::pread(fd, buf, sizeof buf - 1, 0), 13);
  EXPECT_STREQ(buf, "JWT_SECRET=s\n");
  ::close(fd);
  // `rfind` with position 0 can only match at the start, so this is a prefix test: the secret line
  // survives and the port lines follow it.
  EXPECT_EQ(read_text(t.env_file()).rfind("JWT_SECRET=s\nAPI_PORT=5002\n", 0), 0u);
}

TEST(ResolveHostPorts, AFileThatCannotBeWrittenFails) {
  PortTest t;
  // The missing file itself is no error, as it reads as a fresh start. It is the missing parent
  // folder that makes the later write fail, after the ports were chosen.
  const std::filesystem::path missing = t.sb.root() / "no-such-folder" / ".env.dev";
  FakeHost host;
  const Result<PortResolution> r = resolve_host_ports(missing, host.probe());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to write .env: No such file or directory (os error 2)");
}

// Read as empty, such a file would be replaced by the six port lines alone.
TEST(ResolveHostPorts, AFileThatCannotBeReadFailsAndWritesNothing) {
  const struct {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    std::string why;
  } cases[] = {
      {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directories(p / "inside"); },
       "Is a directory (os error 21)"},
      {"over 64 MiB",
       [](const std::filesystem::path& p) {
         write_text(p, "JWT_SECRET=s\n");
         // One byte over the limit of 67108864. Growing the file keeps its first 13 bytes, so the
         // checks below can tell an untouched file from a replaced one by both size and beginning.
         std::filesystem::resize_file(p, (64u << 20) + 1);
       },
       "file is larger than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PortTest t;
    c.make(t.env_file());
    FakeHost host;
    const Result<PortResolution> r = resolve_host_ports(t.env_file(), host.probe());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Cannot read " + t.env_file().string() + ": " + c.why + ". It holds the Hub's", 0), 0u)
        << r.error();
    // The file is read before any port is probed, so an unreadable one ends the resolution without
    // a single bind.
    EXPECT_TRUE(host.asked.empty());
    if (std::filesystem::is_regular_file(t.env_file())) {
      EXPECT_EQ(std::filesystem::file_size(t.env_file()), (64u << 20) + 1);
      std::string head(13, '\0');
      const int fd = ::open(t.env_file().c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::read(fd, head.data(), head.size()), 13);
      ::close(fd);
      EXPECT_EQ(head, "JWT_SECRET=s\n");
    } else {
      EXPECT_TRUE(std::filesystem::exists(t.env_file() / "inside"));
    }
  }
}

// A listener of our own, on an address of the given family.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  // Port 0 in the zeroed address lets the kernel pick a free one, which is then read back with
  // getsockname. If bind or listen fails, `port` stays 0, and the test checks for that before it
  // goes on. The address comes in host byte order.
  explicit Listener(std::uint32_t address) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0) return;
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// The inner block ends the listener's life before the second probe, so the same port is seen first
// held and then free. This also shows that the probe closes its own sockets and finds no leftover
// of them.
TEST(ProbePortFree, AListeningPortIsTakenOnEitherAddress) {
  for (const std::uint32_t address : {INADDR_LOOPBACK, INADDR_ANY}) {
    std::uint16_t port;
    {
      Listener l(address);
      ASSERT_NE(l.port, 0);
      port = l.port;
      const std::optional<PortRefusal> err = probe_port_free(port);
      ASSERT_TRUE(err.has_value());
      EXPECT_TRUE(err->held);
      EXPECT_NE(err->reason.find("os error"), std::string::npos) << err->reason;
    }
    EXPECT_EQ(probe_port_free(port), std::nullopt);
  }
}

// A listener of root's on a privileged port, IPv4 any address or IPv6 only.
struct PrivilegedListener {
  int fd = -1;
  // For IPv6 the V6ONLY option must be set before the bind. Without it the socket could hold the
  // IPv4 side too, and the row would no longer prove that an IPv6 listener alone is noticed.
  PrivilegedListener(std::uint16_t port, bool v6) {
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int bound = -1;
    if (v6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(port);
      sa.sin6_addr = in6addr_any;
      bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = htonl(INADDR_ANY);
      bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    EXPECT_EQ(bound, 0) << errno;
    EXPECT_EQ(::listen(fd, 1), 0);
  }
  ~PrivilegedListener() { ::close(fd); }
};

// probe_port_free as the user "nobody" (uid and gid 65534), in a child
// process: 'f' free, 'h' held, 'u' not publishable, 'e' no such user
// change.
char probe_as_nobody(std::uint16_t port, bool engine_rootless) {
  // The answer comes back through a pipe as one byte. A child is needed because a process that has
  // given up root cannot take it back, and the later rows still have to bind privileged ports.
  int fds[2];
  if (::pipe(fds) != 0) return 'e';
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    char r = 'e';
    // The user id must go last: once it is changed, the process may no longer drop its groups or
    // change its group id. If any step fails the byte stays 'e', so a probe made as root is never
    // mistaken for one made as nobody.
    if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0 && ::geteuid() == 65534) {
      const std::optional<PortRefusal> got = probe_port_free(port, [engine_rootless] { return engine_rootless; });
      r = !got ? 'f' : got->held ? 'h' : 'u';
    }
    (void)!::write(fds[1], &r, 1);
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its write end by now, so if the child dies without writing, the read
  // returns 0 instead of blocking, and the result is 'e'. The wait afterwards reaps the child.
  char r = 'e';
  if (::read(fds[0], &r, 1) != 1) r = 'e';
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return r;
}

// A privileged port free on every address, as root sees it.
std::uint16_t free_privileged_port() {
  // Goes down from 1023 to 901 and returns 0 when none is free. Called as root, the probe's bind
  // is a real test here, not a refusal for lack of privileges.
  for (std::uint16_t port = 1023; port > 900; --port) {
    if (!probe_port_free(port)) return port;
  }
  return 0;
}

// An ordinary user may not bind ports 80 or 443; the engine that publishes
// them binds as root. So for such a user a privileged port nothing listens
// on is kept, one a listener holds (on either family) is taken, and a
// rootless engine, which may not publish it either, moves it without
// blaming another process.
TEST(ProbePortFree, APrivilegedPortForAUserWhoIsNotRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // If the host lets ordinary users bind this port, nobody's bind would simply succeed and the
  // rows would not reach the privileged path. A result of 0 passes here and is caught in the loop.
  ASSERT_LT(free_privileged_port(), unprivileged_port_start());
  // The last row fixes the order of the questions: with a listener and a rootless engine together,
  // the answer must be 'h', since the port is truly held.
  const struct {
    const char* why;
    int listener;  // 0 none, 4 IPv4, 6 IPv6 only
    bool rootless;
    char expected;
  } rows[] = {
      {"nothing listens: kept", 0, false, 'f'},
      {"an IPv4 listener holds it", 4, false, 'h'},
      {"an IPv6 listener holds it", 6, false, 'h'},
      {"a rootless engine cannot publish it", 0, true, 'u'},
      {"a listener before the rootless question", 4, true, 'h'},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    const std::uint16_t port = free_privileged_port();
    ASSERT_NE(port, 0);
    // Lives until the end of the row, so the parent still holds the port while the child probes
    // it. Being an optional, it opens no socket for the rows without a listener.
    std::optional<PrivilegedListener> held;
    if (row.listener != 0) held.emplace(port, row.listener == 6);
    EXPECT_EQ(probe_as_nobody(port, row.rootless), row.expected);
  }
}

// The notes of the web ports say "another process" only when one holds the
// port.
TEST(ResolveHostPorts, AWebPortARootlessEngineCannotPublishMovesWithItsOwnNote) {
  PortTest t;
  const std::string reason = "cannot be published by a rootless Docker engine (ports below 1024 need privileges)";
  // Refuses the two default web ports for different reasons. For 80 `held` is false and the note
  // repeats the reason word for word; for 443 the reason is left out and the note says "another
  // process". Both still move to the usual fallbacks, 8880 and 8443.
  const PortProbe probe = [&](std::uint16_t port) -> std::optional<PortRefusal> {
    if (port == 80) return PortRefusal(reason, false);
    if (port == 443) return PortRefusal("Address already in use (os error 98) (a listener holds it)");
    return std::nullopt;
  };
  const Result<PortResolution> r = resolve_host_ports(t.env_file(), probe);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->ports.at("HTTP_PORT"), 8880);
  EXPECT_EQ(r->ports.at("HTTPS_PORT"), 8443);
  const std::string d = "\u2014 using host port";
  EXPECT_EQ(r->notes, (std::vector<std::string>{
                          "Port 80 (HTTP_PORT) " + reason + " " + d + " 8880 (Public Web via Cloudflare is unaffected)",
                          "Port 443 (HTTPS_PORT) occupied by another process " + d +
                              " 8443 (Public Web via Cloudflare is unaffected)",
                      }));
}

}  // namespace
}  // namespace qz
