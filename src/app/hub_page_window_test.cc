// The Hub's web interface in the real window, end to end: the built
// executable opens its start page, which hands the window over to a loopback
// server playing the Hub on the API port; that page's own script then calls
// the sign-in wait, discovery and download commands through the bridge.
//
// It runs in a private network namespace (its own loopback, avahi-daemon and
// D-Bus system bus, see commands/testdata/avahi_namespace.sh) with a display
// and session bus of its own started inside it, so nothing it does reaches
// the host's network or the host's daemons. The test re-runs its own binary
// in there; every daemon is stopped by its PID.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/platform/build_settings.h"
#include "core/platform/paths.h"
#include "core/util/process.h"
#include "tests/support/background_process.h"
#include "tests/support/desktop_log.h"
#include "tests/support/eventually.h"
#include "tests/support/http_server.h"
#include "tests/support/python_hmac.h"
#include "tests/support/real_tools.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using nlohmann::json;
using test::BackgroundProcess;
using test::python_hmac_sha256_hex;
namespace fs = std::filesystem;

constexpr char kInNamespace[] = "QZ_IN_HUB_PAGE_NAMESPACE";
constexpr char kChallengePath[] = "/api/auth/portal/desktop-waiting/challenge";
constexpr char kProofPath[] = "/api/auth/portal/desktop-waiting";
constexpr char kReportPath[] = "/report";

// Whether avahi-browse (the daemon's own view) lists the Hub named `name`.
bool hub_listed(const std::string& name) {
  Result<ProcessOutput> out = run_process("avahi-browse", {"-tpr", "_qz-hub._tcp"});
  return out.ok() && out.value().stdout_text().find(";" + name + ";") != std::string::npos;
}

// The script of the Hub's page: what the Hub's web interface does in the
// window, through the bridge under the shell's names, each answer kept as
// it came (a rejection as its text), then posted back to the Hub.
std::string hub_script(const std::string& filename, const std::string& contents) {
  json bytes = json::array();
  for (unsigned char c : contents) bytes.push_back(static_cast<int>(c));
  return R"JS(
const settle = (call) => call.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) }));
const invoke = (command, args) => settle(window.quorvelBridge.invoke(command, args));
(async () => {
  const report = { page: location.href, top: window.top === window };
  report.announce = await invoke('announce_desktop_sign_in_wait_command', {});
  report.hubs = await invoke('discover_hubs', {});
  report.saved = await invoke('save_download_command', { filename: )JS" +
         json(filename).dump() + ", contents: " + bytes.dump() + R"JS( });
  return report;
})().catch((e) => ({ thrown: String(e) })).then((report) =>
  fetch('/report', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(report) }));
)JS";
}

class InHubPageNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kInNamespace) == nullptr) GTEST_SKIP() << "runs only inside HubPageWindow's namespace";
  }
};

TEST_F(InHubPageNamespace, TheHandedOverHubPageAnnouncesDiscoversAndSaves) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display != nullptr && *display != '\0') << "the display wrapper gave no display";
  test::Sandbox sb;
  const fs::path runtime = sb.root() / "runtime";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  sb.set_env("XDG_RUNTIME_DIR", runtime.string());

  // The Hub's host-local key as the Hub keeps it, and the nonce it hands out.
  const std::string key = "e2e-host-local-key-of-this-hub";
  const std::string nonce = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  test::write_text(sb.data_dir() / "state" / "settings.json", json({{"hubLocalKey", key}}).dump());
  const std::string proof = python_hmac_sha256_hex(key, std::string(SIGN_IN_WAIT_TAG) + nonce);
  ASSERT_EQ(proof.size(), 64u) << proof;

  // Every byte value, a CRLF and a trailing NUL: what no text route keeps
  // as it is.
  std::string contents;
  for (int c = 0; c < 256; ++c) contents.push_back(static_cast<char>(c));
  contents += "Hub export\r\n";
  contents.push_back('\0');
  const std::string filename = "hub-export.bin";

  test::HttpServer hub;
  const std::string script = hub_script(filename, contents);
  hub.set_handler([script, nonce, proof](const test::HttpRequest& r) -> std::optional<test::HttpAnswer> {
    if (r.method == "GET" && r.path == "/api/health/live") return test::HttpAnswer{200, "{}", {}};
    if (r.method == "GET" && r.path == "/") {
      return test::HttpAnswer{
          200, "<!doctype html><title>Hub</title><script src=\"/hub.js\"></script>", {"Content-Type: text/html"}};
    }
    if (r.method == "GET" && r.path == "/hub.js")
      return test::HttpAnswer{200, script, {"Content-Type: text/javascript"}};
    if (r.method == "POST" && r.path == kChallengePath)
      return test::HttpAnswer{200, json({{"nonce", nonce}}).dump(), {}};
    // The Hub's own check: the nonce it gave and the HMAC over it.
    if (r.method == "POST" && r.path == kProofPath) {
      const bool proved = r.header("x-qz-hub-desktop-nonce") == nonce && r.header("x-qz-hub-desktop-proof") == proof;
      return test::HttpAnswer{proved ? 204 : 401, "", {}};
    }
    if (r.method == "POST" && r.path == kReportPath) return test::HttpAnswer{204, "", {}};
    return test::HttpAnswer{404, "{}", {}};
  });
  // The start page hands over to the loopback address on this port only.
  test::write_text(sb.data_dir() / ".env.dev", "API_PORT=" + std::to_string(hub.port()) + "\n");
  // An engine that answers only the listing of the Hub's running container,
  // which publishes that port: the page stays on its own until the Hub's
  // address answers.
  sb.add_program(
      "docker",
      "#!/bin/sh\ncase \"$*\" in 'ps '*'{{json .Ports}}'*) echo '[\"c0ffee\",\"0.0.0.0:" + std::to_string(hub.port()) +
          "->5002/tcp\",\"\",\"\"]'; exit 0;; esac\necho 'Cannot connect to the Docker daemon' >&2\nexit 1\n");

  // The same Hub, announced on the namespace's network.
  BackgroundProcess published({"avahi-publish", "-s", "hub-e2e", "_qz-hub._tcp", std::to_string(hub.port())});
  ASSERT_TRUE(published.started());
  ASSERT_TRUE(test::eventually([] { return hub_listed("hub-e2e"); }, std::chrono::seconds(120)));

  BackgroundProcess app({QZ_HUB_BINARY}, BackgroundProcess::Stop::kill_group);
  ASSERT_TRUE(app.started());
  const auto reported = [&] {
    const std::vector<test::HttpRequest> seen = hub.requests();
    return std::any_of(seen.begin(), seen.end(), [](const test::HttpRequest& r) { return r.path == kReportPath; });
  };
  // The setup, the start page's first polls, the hand-over and the three
  // calls (discovery alone browses for 3 s): minutes only on a machine that
  // is badly stalled.
  const bool arrived = test::eventually(reported, std::chrono::minutes(5));
  const std::vector<test::HttpRequest> seen = hub.requests();
  std::string trace;
  for (const test::HttpRequest& r : seen) trace += r.method + " " + r.path + "\n";
  trace += test::read_text(desktop_log_path(sb.data_dir()));
  ASSERT_TRUE(arrived) << "the Hub's page never reported\n" << trace;

  json report;
  for (const test::HttpRequest& r : seen)
    if (r.path == kReportPath) report = json::parse(r.body, nullptr, false);
  ASSERT_TRUE(report.is_object()) << trace;
  EXPECT_EQ(report["page"], hub.origin() + "/") << report.dump();
  EXPECT_EQ(report["top"], true) << report.dump();

  // The announce: answered true, because this Hub found the proof right.
  EXPECT_EQ(report["announce"], json({{"ok", true}, {"value", true}})) << report.dump() << "\n" << trace;
  std::vector<test::HttpRequest> proofs;
  std::copy_if(seen.begin(), seen.end(), std::back_inserter(proofs),
               [](const test::HttpRequest& r) { return r.path == kProofPath; });
  ASSERT_EQ(proofs.size(), 1u) << trace;
  EXPECT_EQ(proofs[0].header("x-qz-hub-desktop-proof"), proof);
  const std::vector<std::string> log = test::log_entries(sb.data_dir());
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "sign-in-wait: Desktop sign-in wait: the Hub took it, so a loopback browser sign-in hands off "
                      "here."),
            log.end())
      << trace;
  // The key itself never leaves the desktop.
  for (const test::HttpRequest& r : seen) {
    std::string sent = r.path + r.body;
    for (const auto& [name, value] : r.headers) sent += name + value;
    EXPECT_EQ(sent.find(key), std::string::npos) << r.method << " " << r.path;
  }
  EXPECT_EQ(test::read_text(desktop_log_path(sb.data_dir())).find(key), std::string::npos);

  // Discovery: the announced Hub, and no fallback entry beside it.
  ASSERT_EQ(report["hubs"]["ok"], true) << report.dump();
  const json& hubs = report["hubs"]["value"];
  EXPECT_NE(std::find(hubs.begin(), hubs.end(), json("http://127.0.0.1:" + std::to_string(hub.port()))), hubs.end())
      << hubs.dump();
  EXPECT_EQ(hubs.dump().find("localhost"), std::string::npos) << hubs.dump();

  // The download: exactly these bytes under exactly this name, and nothing
  // else in the folder.
  const fs::path downloads = sb.home() / "Downloads";
  EXPECT_EQ(report["saved"], json({{"ok", true}, {"value", (downloads / filename).string()}})) << report.dump();
  EXPECT_EQ(test::read_text(downloads / filename), contents);
  std::vector<std::string> names;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(downloads, ec))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{filename});
}

// Enters the private network (unshare -n -m, then the namespace script's
// avahi-daemon and system bus), starts a display and a session bus in there
// (the display wrapper) and runs the test above inside.
TEST(HubPageWindow, CommandsOfTheHandedOverPageInAPrivateNetwork) {
  if (std::getenv(kInNamespace) != nullptr) GTEST_SKIP() << "already inside the namespace";
  Result<ProcessOutput> probe = run_process("unshare", {"-n", "-m", "true"});
  if (!probe.ok() || probe.value().exit_code != 0) {
    GTEST_SKIP() << "a private network namespace is not permitted here (unshare -n -m)";
  }
  QZ_REQUIRE_REAL(test::tool_answers("sh", {"-c", "command -v avahi-daemon && command -v avahi-publish"}),
                  "avahi-daemon and avahi-publish are needed");
  ProcessOptions options;
  options.env.emplace_back(kInNamespace, "1");
  // The display and session bus are the namespace's own.
  options.env.emplace_back("DISPLAY", std::nullopt);
  options.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  // Only a run that hangs reaches this: the waits of the test inside add up
  // to seven minutes.
  options.time_limit = Millis(600000);
  Result<ProcessOutput> run =
      run_process("unshare",
                  {"-n", "-m", "bash", QZ_SOURCE_DIR "/src/core/commands/testdata/avahi_namespace.sh", "bash",
                   QZ_SOURCE_DIR "/tests/support/with_display.sh", fs::read_symlink("/proc/self/exe").string(),
                   "--gtest_filter=InHubPageNamespace.*"},
                  options);
  ASSERT_TRUE(run.ok()) << run.error();
  const std::string output = run.value().stdout_text() + run.value().stderr_text();
  QZ_REQUIRE_REAL(run.value().exit_code != 77, "no xvfb-run for the namespace's display");
  EXPECT_EQ(run.value().exit_code, 0) << output;
  EXPECT_NE(run.value().stdout_text().find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

}  // namespace
}  // namespace qz
