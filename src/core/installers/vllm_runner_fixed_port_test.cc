// The vLLM setup end to end with stand-ins: a python3.13 whose venv holds a
// stand-in python and, after "pip install", a stand-in vllm whose "serve"
// answers /v1/models on 127.0.0.1. Uses the fixed ports 8002 to 8065: these
// tests run one at a time (RESOURCE_LOCK).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/installers/vllm_runner.h"
#include "core/util/timing.h"
#include "tests/support/eventually.h"
#include "tests/support/http_server.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::read_text;
using test::Sandbox;
using test::write_text;

// Plays both the system's Python and the one in the environment. "-c" prints the version, "-m
// venv" copies the script itself into the new bin folder, and "-m pip" puts the server script
// beside it. The old python is removed before the copy, since it may be a dangling link. Marker
// files in QZ_STANDIN choose the failures: pip-fails exits 1, no-vllm exits 0 without installing.
constexpr std::string_view kPython = R"(#!/bin/sh
case "$1" in
-c) printf '%s\n' "${QZ_PY_VERSION:-3.13}"; exit 0 ;;
-m)
  case "$2" in
  venv) mkdir -p "$3/bin" && rm -f "$3/bin/python" && cp "$0" "$3/bin/python"; exit $? ;;
  pip)
    echo "WARNING: stand-in pip cannot reach the package index" >&2
    if [ -f "$QZ_STANDIN/pip-fails" ]; then echo "ERROR: no network" >&2; exit 1; fi
    if [ -f "$QZ_STANDIN/no-vllm" ]; then exit 0; fi
    cp "$QZ_STANDIN/vllm" "$(dirname "$0")/vllm"; exit 0 ;;
  esac ;;
esac
exit 2
)";

constexpr std::string_view kServer = R"(#!/bin/sh
echo "stand-in vllm $1 $2 on port $6"
if [ -f "$QZ_STANDIN/server-exits" ]; then echo "the model did not load" >&2; exit 1; fi
exec /usr/bin/python3 -c '
import http.server, sys
class Models(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200 if self.path == "/v1/models" else 404)
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Models).serve_forever()
' "$6"
)";

// A socket bound to 0.0.0.0:<port> and listening, as another program would
// hold it; it never answers HTTP.
struct HeldPort {
  // Closed by the destructor, so a copy would close it twice; the tests therefore build the holder
  // in place or behind a unique_ptr.
  int fd = -1;
  explicit HeldPort(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connections of an earlier row may linger in TIME_WAIT on the port.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // A constructor cannot use the ASSERT macros, so a port that is already taken is recorded as a
    // failure and the test goes on.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
      ADD_FAILURE() << "port " << port << " is taken";
    }
  }
  ~HeldPort() { ::close(fd); }
};

// The order of the members matters: the two paths are derived from sb, which must be built before
// them and is destroyed after them, once the destructor body has read the pid file.
struct VllmFixture {
  Sandbox sb;
  fs::path standin = sb.root() / "standin";
  fs::path data = sb.data_dir();
  VllmFixture() {
    sb.set_env("QZ_STANDIN", standin.string());
    write_text(standin / "vllm", std::string(kServer));
    // The script must be executable here already, because the copy placed in the environment takes
    // its mode from this file.
    fs::permissions(standin / "vllm", fs::perms::owner_all);
    // python3.13 is the first name the search tries, so a Python installed on the machine is not
    // reached.
    sb.add_program("python3.13", std::string(kPython));
    sb.add_program("nvidia-smi", "#!/bin/sh\necho 'Stand-in GPU'\n");
  }
  // Ends the server the setup started, and checks it was reaped.
  ~VllmFixture() {
    const std::string pid_text = read_text(data / "state/inference-runners/vllm.pid");
    // Nothing was started, or a test emptied the file because the pid in it was not a server's.
    if (pid_text.empty()) return;
    const pid_t pid = std::stoi(pid_text);
    // Some tests record their own pid as the live earlier server; without this check the fixture
    // would end the test program itself.
    if (pid <= 1 || pid == ::getpid()) return;
    ::kill(pid, SIGTERM);
    // Signal 0 still succeeds for a process that has ended but was not reaped. Only ESRCH shows
    // that it was collected as well.
    EXPECT_TRUE(test::eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }))
        << "the server " << pid << " lingers (a zombie?)";
  }
  std::string log() const { return read_text(data / "logs/inference/vllm.log"); }
};

// Turns the result into one line to compare, with "-" for an absent member.
std::string describe(const RunnerResult& r) {
  return std::string(runner_state_name(r.state)) + " | " + r.endpoint_url.value_or("-") + " | " +
         r.detail.value_or("-");
}

const std::string kStarted =
    "installed_and_started | http://host.docker.internal:8002 | vllm was installed and started.";
const std::string kNoGpu = "skipped | - | Automatic Linux vLLM setup requires a working NVIDIA GPU.";
const std::string kStillStarting =
    "installed | http://host.docker.internal:8002 | vllm was installed and launched; its API is still starting. See "
    "the desktop logs if it does not become ready.";

// Lays out an environment as an earlier setup would have left it. Given kPython it passes the
// version check and is kept; given a script that prints 3.9 it is rebuilt.
void put_environment(VllmFixture& f, const std::string& python, bool with_server) {
  const fs::path bin = f.data / "runners/vllm/venv/bin";
  write_text(bin / "python", python);
  fs::permissions(bin / "python", fs::perms::owner_all);
  if (with_server) fs::copy_file(f.standin / "vllm", bin / "vllm");
}

TEST(VllmRunner, SetupCases) {
  const struct {
    std::string why;
    std::function<void(VllmFixture&)> arrange;
    std::string want;  // "{data}" stands for the Hub data folder
    std::vector<std::string> log_has;
    std::vector<std::string> log_lacks;
    // Set for the rows that stop at the GPU check, where not even the data folder may have been
    // created.
    bool touches_nothing = false;
    // Long by default, since the wait ends at the first answer and a slow machine only needs the
    // room. Rows in which no server ever answers sit out the whole wait and set a short one.
    Millis ready_wait{120'000};
  } cases[] = {
      {"no nvidia-smi", [](VllmFixture& f) { fs::remove(f.sb.bin() / "nvidia-smi"); }, kNoGpu, {}, {}, true},
      {"nvidia-smi prints nothing",
       [](VllmFixture& f) { f.sb.add_program("nvidia-smi", "#!/bin/sh\nexit 0\n"); },
       kNoGpu,
       {},
       {},
       true},
      {"nvidia-smi fails",
       [](VllmFixture& f) { f.sb.add_program("nvidia-smi", "#!/bin/sh\necho GPU\nexit 9\n"); },
       kNoGpu,
       {},
       {},
       true},
      {"fresh install",
       [](VllmFixture&) {},
       kStarted,
       {"running {data}/runners/vllm/venv/bin/python -m pip install --upgrade vllm",
        "WARNING: stand-in pip cannot reach the package index",
        "starting {data}/runners/vllm/venv/bin/vllm serve Qwen/Qwen3-4B-Instruct-2507 --host 0.0.0.0 --port 8002",
        "stand-in vllm serve Qwen/Qwen3-4B-Instruct-2507 on port 8002"},
       {"rebuilding"}},
      {"pip fails, the installed command is used",
       [](VllmFixture& f) {
         // The server command is already there, so the failing pip leads to a warning and a start
         // instead of an error.
         put_environment(f, std::string(kPython), true);
         write_text(f.standin / "pip-fails", "");
       },
       kStarted,
       {"warning: could not check for a vllm update; using the installed command: "},
       {"-m venv"}},
      {"pip leaves no server command",
       [](VllmFixture& f) { write_text(f.standin / "no-vllm", ""); },
       "failed | - | The vllm installation completed without creating its vllm command.",
       {},
       {"starting"}},
      {"pip fails without a server command",
       [](VllmFixture& f) { write_text(f.standin / "pip-fails", ""); },
       "failed | - | {data}/runners/vllm/venv/bin/python failed: WARNING: stand-in pip cannot reach the package "
       "index\nERROR: no network",
       {},
       {"starting"}},
      {"an environment of Python 3.9 is rebuilt",
       [](VllmFixture& f) { put_environment(f, "#!/bin/sh\necho 3.9\n", false); },
       kStarted,
       {"rebuilding the managed environment because vllm requires Python 3.10+", "-m venv {data}/runners/vllm/venv"},
       {}},
      {"a dangling interpreter link counts as missing",
       [](VllmFixture& f) {
         // The bin folder is there but the link's target is not, so the interpreter counts as
         // missing: the environment is made, without the message about a rebuild.
         fs::create_directories(f.data / "runners/vllm/venv/bin");
         fs::create_symlink(f.data / "nowhere", f.data / "runners/vllm/venv/bin/python");
       },
       kStarted,
       {"-m venv"},
       {"rebuilding"}},
      {"a pid file without a number is replaced",
       [](VllmFixture& f) { write_text(f.data / "state/inference-runners/vllm.pid", "abc"); },
       kStarted,
       {},
       {}},
      {"a pid file of an ended process is removed",
       [](VllmFixture& f) { write_text(f.data / "state/inference-runners/vllm.pid", "4194303"); },
       kStarted,
       {},
       {}},
      {"port 8002 held by another program",
       [](VllmFixture& f) {
         (void)f;  // the port is held in the loop below
       },
       "installed_and_started | http://host.docker.internal:8003 | vllm was installed and started.",
       {"--port 8003"},
       {}},
      {"a server that exits at once",
       [](VllmFixture& f) { write_text(f.standin / "server-exits", ""); },
       kStillStarting,
       {"the model did not load"},
       {},
       false,
       Millis{1500}},
      {"a live earlier server that stays silent",
       [](VllmFixture& f) { write_text(f.data / "state/inference-runners/vllm.pid", std::to_string(::getpid())); },
       "failed | - | A previous vllm process (pid {pid}) is still running but did not become ready.",
       {},
       {"starting"},
       false,
       Millis{1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Declared before the fixture, so the port stays held until the fixture has ended its server.
    std::optional<HeldPort> held;
    // Chosen by the row's description, so rewording that text would drop the setup. The holder
    // listens but never replies, so the first probe of 8002 gives up and the port check then moves
    // on to 8003.
    if (c.why.starts_with("port 8002")) held.emplace(8002);
    VllmFixture f;
    waits().runner_ready_timeout = c.ready_wait;
    waits().runner_ready_poll = Millis{50};
    // Runs after the fixture has put its working programs in place, so that a row only has to
    // remove or replace what it is about.
    c.arrange(f);
    const auto fill = [&](std::string text) {
      for (const auto& [key, value] :
           {std::pair<std::string, std::string>{"{data}", f.data.string()}, {"{pid}", std::to_string(::getpid())}}) {
        // Each placeholder is replaced until none is left. {pid} is this test's own process, the
        // one the last row records as the earlier server.
        for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
      }
      return text;
    };
    EXPECT_EQ(describe(setup_vllm_runner(f.data)), fill(c.want));
    const std::string log = f.log();
    for (const std::string& line : c.log_has) EXPECT_NE(log.find(fill(line)), std::string::npos) << line << "\n" << log;
    for (const std::string& line : c.log_lacks) EXPECT_EQ(log.find(fill(line)), std::string::npos) << line;
    if (c.touches_nothing) {
      EXPECT_FALSE(fs::exists(f.data)) << "nothing is created without a GPU";
    }
    const std::string pid = read_text(f.data / "state/inference-runners/vllm.pid");
    // The prefix covers both "installed" and "installed_and_started": the records are written
    // right after the start, whether or not the server answered later.
    if (c.want.starts_with("installed")) {
      EXPECT_TRUE(!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) << pid;
      EXPECT_EQ(read_text(vllm_port_path(f.data)), held ? "8003" : "8002");
    }
    if (c.why.starts_with("a live earlier")) {
      // A live process keeps its record even though the setup failed.
      EXPECT_EQ(pid, std::to_string(::getpid()));
      write_text(f.data / "state/inference-runners/vllm.pid", "");  // not ours to end
    }
  }
}

TEST(VllmRunner, AnAnsweringServerIsUsedAsItIs) {
  VllmFixture f;
  // Takes 8002, the port of the very first probe, before the setup runs. It has to answer there,
  // ahead of the port choice and the GPU check.
  test::HttpServer server(8002);
  EXPECT_EQ(describe(setup_vllm_runner(f.data)),
            "already_running | http://host.docker.internal:8002 | The runner is already reachable.");
  EXPECT_FALSE(fs::exists(f.data));
}

// A live earlier server is waited for on the port it recorded, not on the
// port this setup would have chosen.
TEST(VllmRunner, ALiveEarlierServerIsAwaitedOnItsOwnPort) {
  VllmFixture f;
  test::HttpServer earlier(8010);
  // The test's own process stands for the earlier server, as it is certain to be alive. The HTTP
  // server above answers on 8010 for it.
  write_text(f.data / "state/inference-runners/vllm.pid", std::to_string(::getpid()));
  write_text(vllm_port_path(f.data), "8010");
  waits().runner_ready_timeout = Millis{60'000};
  // Port 8002 is free and would be the one chosen, but nothing answers there. Waiting on it would
  // end in a failure after the full wait, so this result can only come from the recorded 8010.
  EXPECT_EQ(describe(setup_vllm_runner(f.data)),
            "already_running | http://host.docker.internal:8010 | The runner is already reachable.");
  EXPECT_EQ(read_text(f.data / "state/inference-runners/vllm.pid"), std::to_string(::getpid()));
  // Emptied so that the fixture finds no server to end.
  write_text(f.data / "state/inference-runners/vllm.pid", "");
}

TEST(VllmRunner, NoFreePort) {
  VllmFixture f;
  std::vector<std::unique_ptr<HeldPort>> held;
  // Holds all 64 candidates at once; a single one left free would be chosen and the setup would go
  // on.
  for (std::uint16_t port = VLLM_FIRST_PORT; port <= VLLM_LAST_PORT; ++port)
    held.push_back(std::make_unique<HeldPort>(port));
  EXPECT_EQ(describe(setup_vllm_runner(f.data)), "failed | - | No local port was available for vLLM.");
  // The GPU program works in this test, so the failure comes from the port choice, which happens
  // before anything is written.
  EXPECT_FALSE(fs::exists(f.data));
}

}  // namespace
}  // namespace qz
