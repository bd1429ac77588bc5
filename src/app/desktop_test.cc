// The desktop mode of the executable without a display, and what the
// command-line modes load: the window libraries only in desktop mode.
#include "app/desktop.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/health_poller.h"
#include "core/hub_manager/initialize.h"
#include "core/hub_manager/own_hub.h"
#include "core/platform/build_settings.h"
#include "core/platform/paths.h"
#include "core/util/process.h"
#include "core/util/timing.h"
#include "tests/support/desktop_log.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_docker/docker_sandbox.h"
#include "tests/support/fake_docker/healthy_stack.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

const std::string kNoDisplay = "error while running Quorvel Hub Desktop: cannot open display";

struct DesktopProcess : ::testing::Test {
  test::Sandbox sb;
  DesktopProcess() {
    // --detached must fail at once, not reach a real engine.
    sb.add_program("docker", "#!/bin/sh\necho 'Cannot connect to the Docker daemon' >&2\nexit 1\n");
  }

  ProcessOutput run(const std::vector<std::string>& args, std::optional<std::string> display, EnvEdits extra = {}) {
    EnvEdits env = {{"DISPLAY", display}, {"WAYLAND_DISPLAY", std::nullopt}, {"DOCKER_HOST", std::nullopt}};
    env.insert(env.end(), extra.begin(), extra.end());
    auto out = run_process(QZ_HUB_BINARY, args, {.env = env, .time_limit = Millis{60000}});
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
    return out.ok() ? *out : ProcessOutput{};
  }
};

TEST_F(DesktopProcess, WithoutADisplayExits101WithOneLineNamingTheHeadlessStartAndCreatesNoFolder) {
  const struct {
    const char* why;
    std::vector<std::string> args;
    std::optional<std::string> display;
  } rows[] = {
      {"no DISPLAY", {}, std::nullopt},
      {"an argument that names no mode", {"-v"}, std::nullopt},
      {"a display nobody serves", {}, ":65000"},
      {"a display over TCP that refuses", {"--help=1"}, "localhost:95"},
  };
  for (const auto& row : rows) {
    const ProcessOutput out = run(row.args, row.display);
    EXPECT_EQ(out.exit_code, 101) << row.why;
    EXPECT_EQ(out.stdout_bytes, "") << row.why;
    EXPECT_EQ(out.stderr_bytes.rfind(kNoDisplay, 0), 0u) << row.why << ": " << out.stderr_bytes;
    EXPECT_EQ(std::count(out.stderr_bytes.begin(), out.stderr_bytes.end(), '\n'), 1) << row.why;
    EXPECT_NE(out.stderr_bytes.find("`quorvel-hub --detached`"), std::string::npos)
        << row.why << ": the line names the headless start";
    EXPECT_FALSE(fs::exists(app_support_dir() / "zorvane.app.hub")) << row.why;
    EXPECT_FALSE(fs::exists(hub_data_dir())) << row.why;
  }
}

// The README's run command: where no display answers, it still reaches the
// Hub's start, through the headless start.
TEST(RunHubScript, WithoutADisplayStartsTheHubHeadless) {
  for (const std::optional<std::string>& display :
       {std::optional<std::string>(), std::optional<std::string>(":65000")}) {
    test::DockerSandbox t;
    const std::string engine = "unix:///fake/run-hub.sock";
    t.sb.set_env("QZ_HUB_DOCKER_HOST", engine);
    test::script_healthy_stack(t.docker, engine);
    auto out =
        run_process("bash", {QZ_RUN_HUB_SCRIPT, QZ_HUB_BINARY},
                    {.env = {{"DISPLAY", display}, {"WAYLAND_DISPLAY", std::nullopt}}, .time_limit = Millis{120000}});
    ASSERT_TRUE(out.ok()) << out.error();
    const std::string why = display.value_or("no DISPLAY");
    EXPECT_EQ(out->exit_code, 0) << why << ": " << out->stderr_text();
    EXPECT_EQ(out->stdout_text(), "Hub started successfully (detached headless mode)\n") << why;
    EXPECT_EQ(test::read_text(t.sb.data_dir() / ".launch-mode"), "detached\n") << why;
  }
}

// The loader's trace names every library the process opens.
TEST_F(DesktopProcess, OnlyTheDesktopModeLoadsTheWindowLibraries) {
  const struct {
    const char* why;
    std::vector<std::string> args;
    bool loads_window;
  } rows[] = {
      {"version", {"--version"}, false},
      {"help", {"--help"}, false},
      {"headless start", {"--detached"}, false},
      // Shows that the trace would see them: the desktop mode opens them
      // before it finds there is no display.
      {"desktop without a display", {}, true},
  };
  for (const auto& row : rows) {
    const ProcessOutput out = run(row.args, std::nullopt, {{"LD_DEBUG", "libs"}});
    for (const char* library : {"libquorvel-hub-shell", "libgtk-3", "libwebkit2gtk-4.1", "libjavascriptcoregtk"}) {
      EXPECT_EQ(out.stderr_bytes.find(library) != std::string::npos, row.loads_window) << row.why << ": " << library;
    }
  }
}

// Multicast DNS brings avahi-client and the D-Bus library; only a discovery
// opens them, so the command-line modes never do.
TEST_F(DesktopProcess, CommandLineModesLoadNoMulticastDnsLibraries) {
  const struct {
    const char* why;
    std::vector<std::string> args;
  } rows[] = {
      {"version", {"--version"}},
      {"help", {"--help"}},
      {"headless start", {"--detached"}},
  };
  for (const auto& row : rows) {
    const ProcessOutput out = run(row.args, std::nullopt, {{"LD_DEBUG", "files"}});
    // Shows the trace is there to read: the C library is always opened.
    ASSERT_NE(out.stderr_bytes.find("libc.so"), std::string::npos) << row.why;
    for (const char* library : {"libdns_sd", "libavahi", "libdbus"}) {
      EXPECT_EQ(out.stderr_bytes.find(library), std::string::npos) << row.why << ": " << library;
    }
  }
}

// The window's loopback pages call native commands only on the Hub API's
// port as it stands (never on the development stack's port outside its own
// mode), and there only while the Hub's own container publishes it where
// the page's host reaches it: once a start moved the port, whatever answers
// at the old one is refused, and the new one is admitted; once the Hub has
// stopped, whatever answers on its port is refused; an engine that
// publishes on IPv4 alone leaves ::1, which "localhost" may reach, to any
// other program. Admission reads what the engine last said and never asks
// it.
TEST(DesktopShellConfig, LoopbackPagesAreAdmittedOnlyOnTheHubsPortAsItStandsWhileItsContainerPublishesIt) {
  const std::string engine = "unix:///fake/admission.sock";
  const std::string key = "read_desktop_logs_command";
  const std::string refused = "Command read_desktop_logs_command not allowed by ACL";
  const std::string lan_hub = "https://" + std::string(HUB_LAN_NAME) + "/";
  const struct {
    int api_port;
    int published;  // the port the Hub's running container publishes; 0: none runs
    std::string page;
    bool admitted;
    bool ipv4_alone = false;  // published on 0.0.0.0 alone, not also on ::
  } rows[] = {
      {5003, 5003, "http://127.0.0.1:5003/apps", true},
      {5003, 5003, "http://localhost:5003/", true},
      {5003, 5003, "http://127.0.0.1:5005/", false},
      {5003, 5003, std::string(ASSET_ORIGIN) + "/index.html", true},
      {5003, 5003, lan_hub, true},
      {5004, 5004, "http://127.0.0.1:5003/apps", false},
      {5004, 5004, "http://localhost:5003/", false},
      {5004, 5004, "http://127.0.0.1:5004/apps", true},
      {5004, 5004, "http://127.0.0.1:5005/", false},
      {5004, 5004, std::string(ASSET_ORIGIN) + "/index.html", true},
      {5004, 5004, lan_hub, true},
      // The Hub stopped; another program answers on its port.
      {5003, 0, "http://127.0.0.1:5003/apps", false},
      {5003, 0, "http://localhost:5003/", false},
      {5003, 0, "http://127.0.0.1:5005/", false},
      {5003, 0, std::string(ASSET_ORIGIN) + "/index.html", true},
      {5003, 0, lan_hub, true},
      // The Hub's container publishes another port than API_PORT says.
      {5003, 5004, "http://127.0.0.1:5003/apps", false},
      // Published on IPv4 alone.
      {5003, 5003, "http://127.0.0.1:5003/apps", true, true},
      {5003, 5003, "http://localhost:5003/", false, true},
      {5003, 5003, "http://[::1]:5003/", false, true},
  };
  test::DockerSandbox f;
  f.installed_hub(engine);
  const shell::ShellConfig config = desktop_shell_config(f.sb.root() / "app-support");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.page + " with API_PORT=" + std::to_string(row.api_port) +
                 " published=" + std::to_string(row.published));
    f.docker.edit([&](nlohmann::json& state) { state["engines"][engine]["containers"] = nlohmann::json::array(); });
    test::write_text(default_env_path(), "API_PORT=" + std::to_string(row.api_port) + "\n");
    if (row.published != 0)
      f.docker.add_container(engine, "qz-hub", {{.status = "running", .health = "healthy"}},
                             row.ipv4_alone ? fmt::format("0.0.0.0:{}->5002/tcp", row.published)
                                            : fmt::format("0.0.0.0:{0}->5002/tcp, :::{0}->5002/tcp", row.published));
    // What the poller's cycle or the hand-over check asked last, on a
    // machine whose loopback has both families.
    set_loopback_ipv6_for_testing(true);
    ask_own_hub_ports();
    const std::size_t calls = f.docker.count();
    const std::optional<std::string> refusal = config.admit(key, "main", row.page);
    EXPECT_EQ(refusal, row.admitted ? std::nullopt : std::optional<std::string>(refused));
    EXPECT_EQ(f.docker.count(), calls) << "admission asked the engine";
  }
}

// The launch as the desktop assembles it (its setup and health poller,
// started as the window's start starts them, without a window): a later
// launch whose data folder preparation is held in its `docker run` write
// probe, with the stack gone and the poller's cycles short. While the
// folder is prepared the watchdog counts and starts nothing, however many
// cycles pass; once setup has returned it acts as it always does. The
// application's poller runs on for the life of the process: this test wants
// a process of its own, as ctest gives every test.
TEST(DesktopLaunch, TheWatchdogActsOnNothingUntilSetupHasReturned) {
  test::DockerSandbox t;
  const std::string engine = "unix:///fake/held-launch.sock";
  t.installed_hub(engine);
  test::script_healthy_stack(t.docker, engine);
  const fs::path data = t.sb.data_dir();
  // The data folder was prepared by an earlier launch: its compose file is
  // there while this launch prepares it again.
  ASSERT_TRUE(initialize_hub(t.sb.root() / "no-resources").ok());
  const nlohmann::json stack = t.docker.state()["engines"][engine]["containers"];
  t.docker.edit([&](nlohmann::json& state) { state["engines"][engine]["containers"] = nlohmann::json::array(); });
  const fs::path release = t.sb.root() / "release-probe";
  t.docker.answer_prefix({"run", "--rm", "--user"}, {{.hold_until = release.string()}}, {.before_earlier = true});
  waits().tray_poll_period = Millis(20);
  waits().readiness_poll = Millis(10);
  waits().compose_retry_unit = Millis(1);
  waits().exec_result_poll = Millis(10);
  t.docker.clear_calls();

  const std::vector<std::string> cycle = {"ps", "--filter", "name=^qz-hub$", "--filter", "name=^qz-os-hub$"};
  const auto entry_index = [&](const std::string& part) -> std::optional<std::size_t> {
    const std::vector<std::string> log = test::log_entries(data);
    for (std::size_t i = 0; i < log.size(); ++i)
      if (log[i].find(part) != std::string::npos) return i;
    return std::nullopt;
  };
  const auto watchdog_said = [&] {
    return entry_index("tray.watchdog: ").has_value() || entry_index("consecutive checks").has_value();
  };

  const shell::ShellConfig config = desktop_shell_config(t.sb.root() / "app-support");
  config.on_started();
  ASSERT_TRUE(test::eventually([&] {
    return t.docker.count({"run", "--rm", "--user"}) > 0;
  })) << "the preparation never reached its write probe";
  // Twice the most cycles any watchdog action waits for, all while the
  // probe is held.
  const std::size_t held_from = t.docker.count(cycle);
  ASSERT_TRUE(test::eventually(
      [&] { return t.docker.count(cycle) >= held_from + 2 * WATCHDOG_RESTART_THRESHOLD || watchdog_said(); }));
  EXPECT_FALSE(watchdog_said()) << test::read_text(desktop_log_path(data));
  EXPECT_FALSE(entry_index("Desktop setup completed.").has_value()) << "the probe is held";
  EXPECT_EQ(t.docker.count({"compose"}), 0u) << "nothing started the stack while the folder was prepared";

  // The preparation ends; the auto-start brings the stack up, whose Hub
  // then never answers: the watchdog restarts it after its cycles.
  t.docker.edit([&](nlohmann::json& state) { state["engines"][engine]["containers"] = stack; });
  test::write_text(release, "");
  ASSERT_TRUE(test::eventually([&] { return entry_index("while container is up").has_value(); }))
      << test::read_text(desktop_log_path(data));
  const std::optional<std::size_t> completed = entry_index("setup: Desktop setup completed.");
  const std::optional<std::size_t> first_watchdog = entry_index("tray.watchdog: ");
  ASSERT_TRUE(completed.has_value());
  ASSERT_TRUE(first_watchdog.has_value());
  EXPECT_LT(*completed, *first_watchdog) << test::read_text(desktop_log_path(data));
  EXPECT_TRUE(entry_index("tray.watchdog: Hub API unreachable for 6 consecutive checks while container is up "
                          "\u2014 restarting qz-hub only.")
                  .has_value())
      << test::read_text(desktop_log_path(data));
  EXPECT_TRUE(test::eventually([&] { return t.docker.count({"restart", "qz-hub"}) > 0; }));
}

}  // namespace
}  // namespace qz
