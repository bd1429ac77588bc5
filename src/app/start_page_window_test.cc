// The start page in the real window (the test command runs this binary under
// xvfb-run): the shell harness serves the folder the built-in table was made
// from, with the window's own policy, and answers the page's commands from a
// script.
#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/window_test_support.h"
#include "core/platform/build_settings.h"
#include "core/platform/paths.h"
#include "core/platform/security_policy.h"
#include "core/util/process.h"
#include "tests/support/http_server.h"
#include "tests/support/real_tools.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using nlohmann::json;

// What the shell harness printed: a JSON line for each step it ran, and
// the whole output for failure messages.
struct HarnessSteps {
  explicit HarnessSteps(const std::string& output) {
    std::istringstream stream(output);
    for (std::string text; std::getline(stream, text);) {
      json line = json::parse(text, nullptr, false);
      if (!line.is_discarded()) lines.push_back(line);
      all += text + "\n";
    }
  }
  // The line of step `index`; an empty object (and a failure) where none was printed.
  json line(int index) const {
    for (const json& l : lines)
      if (l.contains("step") && l["step"] == index) return l;
    ADD_FAILURE() << "no step " << index << "\n" << all;
    return json::object();
  }
  std::vector<json> lines;
  std::string all;
};

TEST(StartPageWindow, PollsDrawsInManropeAndSendsItsCommands) {
  QZ_REQUIRE_REAL(test::display_present(), "no X display (run under xvfb-run)");
  test::Sandbox sb;
  // Stopped by the user; a stack change that never ends keeps the page from
  // handing over.
  const json commands = {
      {"get_startup_progress_command",
       {{"value",
         {{"services", json::array({{{"label", "Database"}, {"container", "qz-hub-db"}, {"state", "stopped"}}})},
          {"progress_pct", 0},
          {"user_stopped", true},
          {"docker_access", {{"state", "available"}, {"detail", nullptr}}}}}}},
      {"get_stack_change_state_command", {{"value", {{"stack_change_pending", true}, {"start_in_progress", false}}}}},
      {"start_hub_command", {{"value", "started"}}},
  };
  test::write_text(sb.root() / "commands.json", commands.dump());
  const std::string origin = std::string(ASSET_ORIGIN) + "/";
  const std::string until_stopped =
      "for (let i = 0; i < 200 && document.getElementById('title').textContent !== 'Quorvel Hub is stopped'; i++) "
      "await new Promise((r) => setTimeout(r, 50));"
      "await document.fonts.ready;"
      "const face = [...document.fonts].find((f) => f.family.replace(/\"/g, '') === 'Manrope');"
      "return [document.getElementById('title').textContent, face && face.status, "
      "document.fonts.check('700 16px Manrope'), getComputedStyle(document.body).fontFamily.split(',')[0]];";
  const std::vector<std::string> args = {"--module",
                                         QZ_SHELL_MODULE,
                                         "--data",
                                         path_arg(sb.root() / "app-support"),
                                         "--assets",
                                         QZ_START_PAGE_DIR,
                                         "--commands",
                                         path_arg(sb.root() / "commands.json"),
                                         "--csp",
                                         std::string(CONTENT_SECURITY_POLICY),
                                         "--admit",
                                         origin,
                                         "--",
                                         "wait-admit:get_startup_progress_command",
                                         "eval:" + until_stopped,
                                         "eval:document.querySelector('.titlebar-controls button').click(); return 0;",
                                         "wait-admit:plugin:window|minimize",
                                         "eval:document.getElementById('start-hub').click(); "
                                         "return document.getElementById('title').textContent;",
                                         "wait-admit:start_hub_command"};
  auto out = run_process(QZ_SHELL_HARNESS, args, {.time_limit = Millis{120000}});
  ASSERT_TRUE(out.ok()) << out.error();
  std::vector<json> lines;
  std::string all;
  for (size_t start = 0, end; start < out->stdout_text().size(); start = end + 1) {
    end = out->stdout_text().find('\n', start);
    if (end == std::string::npos) end = out->stdout_text().size();
    json line = json::parse(out->stdout_text().substr(start, end - start), nullptr, false);
    if (!line.is_discarded()) lines.push_back(line);
  }
  for (const json& line : lines) all += line.dump() + "\n";
  ASSERT_EQ(out->exit_code.value_or(-1), 0) << all << out->stderr_text();
  auto step = [&](int index) {
    for (const json& line : lines)
      if (line.contains("step") && line["step"] == index) return line;
    ADD_FAILURE() << "no step " << index << "\n" << all;
    return json::object();
  };
  EXPECT_EQ(step(1)["value"], json::array({"Quorvel Hub is stopped", "loaded", true, "Manrope"})) << all;
  EXPECT_EQ(step(4)["value"], "Starting Quorvel Hub") << all;
  // Every call came from the start page and was admitted there.
  std::vector<std::string> keys;
  for (const json& line : lines) {
    if (!line.contains("admit")) continue;
    EXPECT_EQ(line["url"], origin + "index.html") << line.dump();
    keys.push_back(line["admit"]);
  }
  // The Hub's address is asked only once no stack change is pending, as
  // the start may still move its port: never here.
  for (const char* key : {"get_startup_progress_command", "plugin:window|is_maximized", "plugin:window|minimize",
                          "get_stack_change_state_command", "start_hub_command"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key << "\n" << all;
  }
  EXPECT_EQ(std::find(keys.begin(), keys.end(), "get_hub_api_url_command"), keys.end()) << all;
}

// The page's record of a Hub with one service, as the progress command
// answers it.
json progress_record(const char* state, bool user_stopped, const std::string& start_error = "") {
  json record = {{"services", json::array({{{"label", "Database"}, {"container", "qz-hub-db"}, {"state", state}}})},
                 {"progress_pct", 40},
                 {"user_stopped", user_stopped},
                 {"docker_access", {{"state", "available"}, {"detail", nullptr}}}};
  if (!start_error.empty()) record["start_error"] = start_error;
  return record;
}

// The scripted backend at one moment: the progress record and whether the
// Hub's address answers.
json backend(const json& progress, bool hub_live, const std::string& hub_url) {
  return {
      {"get_startup_progress_command", {{"value", progress}}},
      {"get_stack_change_state_command", {{"value", {{"stack_change_pending", false}, {"start_in_progress", false}}}}},
      {"check_hub_status", {{"value", hub_live}}},
      {"get_hub_api_url_command", {{"value", hub_url}}},
      {"start_hub_command", {{"value", "started"}}}};
}

// A user's session in the real window: the bar's drag area moves it; a
// failed start's Copy fills the clipboard; once stopped, Start Hub starts
// and, when the Hub answers, the window goes over to the Hub's page.
TEST(StartPageWindow, DragsCopiesStartsAndHandsOverToTheHub) {
  QZ_REQUIRE_REAL(test::display_present(), "no X display (run under xvfb-run)");
  QZ_REQUIRE_REAL(std::system("command -v openbox >/dev/null && command -v xdotool >/dev/null") == 0,
                  "openbox and xdotool are needed");
  test::Sandbox sb;
  test::HttpServer hub;
  hub.set_handler([](const test::HttpRequest&) {
    return test::HttpAnswer{200, "<!doctype html><title>Hub</title>", {"Content-Type: text/html"}};
  });
  // The window may go to the loopback address on the Hub API's port only.
  test::write_text(sb.data_dir() / ".env.dev", "API_PORT=" + std::to_string(hub.port()) + "\n");
  // The Hub's address with no "/" at its end: the hand-over adds one.
  const std::string hub_url = hub.origin();
  const std::string failure = "Bind for 0.0.0.0:5002 failed: port is already allocated";
  test::write_text(sb.root() / "failed.json",
                   backend(progress_record("stopped", false, failure), false, hub_url).dump());
  test::write_text(sb.root() / "stopped.json", backend(progress_record("stopped", true), false, hub_url).dump());
  test::write_text(sb.root() / "up.json", backend(progress_record("running", false), true, hub_url).dump());

  const std::string origin = std::string(ASSET_ORIGIN) + "/";
  const auto until = [](const std::string& condition) {
    return "for (;;) { if (" + condition +
           ") return document.getElementById('title').textContent; await new "
           "Promise((r) => setTimeout(r, 50)); }";
  };
  const std::string window = "search --name '^Quorvel Hub$' ";
  const std::vector<std::string> args = {
      "--module", QZ_SHELL_MODULE, "--data", path_arg(sb.root() / "app-support"), "--assets", QZ_START_PAGE_DIR,
      "--commands", path_arg(sb.root() / "failed.json"), "--app-navigation", "--csp",
      std::string(CONTENT_SECURITY_POLICY), "--admit", origin, "--",
      // 0-4: the drag area of the bar.
      "eval:" + until("!document.getElementById('copy-error').hidden"), "state",
      "xdo:" + window + "mousemove --window %1 300 20 mousedown 1", "wait-move", "xdo:mouseup 1",
      // 5-7: Copy, then the clipboard.
      "state",
      "eval:document.getElementById('copy-error').click(); " +
          until("document.getElementById('copy-error').textContent === 'Copied'"),
      "clipboard",
      // 8-10: stopped, Start Hub, starting.
      "answers:" + path_arg(sb.root() / "stopped.json"),
      "eval:" + until("!document.getElementById('start-hub').hidden"),
      "eval:document.getElementById('start-hub').click(); return [document.getElementById('title').textContent, "
      "document.getElementById('start-hub').hidden];",
      // 11-14: the Hub answers; the window goes over to it.
      "wait-admit:start_hub_command", "answers:" + path_arg(sb.root() / "up.json"),
      "wait-page:location.origin === " + json(hub_url).dump(),
      "eval:return [location.href, history.length, document.title];"};
  auto out = run_process(QZ_SHELL_HARNESS, args, {.time_limit = Millis{120000}});
  ASSERT_TRUE(out.ok()) << out.error();
  const HarnessSteps steps(out->stdout_text());
  const std::string& all = steps.all;
  ASSERT_EQ(out->exit_code.value_or(-1), 0) << all << out->stderr_text();
  auto step = [&](int index) { return steps.line(index); };
  EXPECT_NE(step(5)["x"], step(1)["x"]) << "the press on the bar moved the window\n" << all;
  EXPECT_EQ(step(7)["clipboard"], failure) << all;
  EXPECT_EQ(step(10)["value"], json::array({"Starting Quorvel Hub", true})) << all;
  EXPECT_EQ(step(14)["value"], json::array({hub_url + "/", 1, "Hub"})) << "replaced, not pushed\n" << all;
  ASSERT_FALSE(hub.requests().empty());
  EXPECT_EQ(hub.requests().front().path, "/");
}

// The start page's views in the real window: only what a view shows moving
// is animated, and the page draws without accelerated compositing (which
// with no GPU draws every frame of the whole window on the processor) while
// the Hub's page, shown in the same view in between, keeps it.
TEST(StartPageWindow, AnimatesOnlyWhatMovesAndDrawsWithoutCompositing) {
  QZ_REQUIRE_REAL(test::display_present(), "no X display (run under xvfb-run)");
  test::Sandbox sb;
  test::HttpServer hub;
  hub.set_handler([](const test::HttpRequest&) {
    return test::HttpAnswer{200, "<!doctype html><title>Hub</title>", {"Content-Type: text/html"}};
  });
  test::write_text(sb.data_dir() / ".env.dev", "API_PORT=" + std::to_string(hub.port()) + "\n");
  const std::string hub_url = hub.origin();
  json docker = progress_record("stopped", false);
  docker["docker_access"] = {{"state", "daemon_unavailable"}, {"detail", nullptr}};
  json starting = progress_record("starting", false);
  starting["start_in_progress"] = true;
  // The first progress calls fail: the page stays on its checking view.
  json checking = backend(nullptr, false, hub_url);
  checking["get_startup_progress_command"] = {{"error", "not yet"}};
  const std::vector<std::pair<std::string, json>> files = {
      {"checking", checking},
      {"docker", backend(docker, false, hub_url)},
      {"stopped", backend(progress_record("stopped", true), false, hub_url)},
      {"failed", backend(progress_record("stopped", false, "compose up failed"), false, hub_url)},
      {"starting", backend(starting, false, hub_url)},
      {"up", backend(progress_record("running", false), true, hub_url)},
  };
  for (const auto& [name, answers] : files) test::write_text(sb.root() / (name + ".json"), answers.dump());

  // The page's title, what still runs once the finite animations (the
  // bar's width) have ended, and whether the page is composited.
  const std::string probe =
      "await Promise.all(document.getAnimations().filter((a) => a.effect.getComputedTiming().iterations !== "
      "Infinity).map((a) => a.finished.catch(() => null)));"
      "const running = document.getAnimations().filter((a) => a.playState === 'running').map((a) => {"
      "  const t = a.effect.target, count = t.closest('.count'), row = t.closest('.row');"
      "  const where = row ? 'row' : count ? 'count ' + count.textContent.trim() : '#' + t.closest('[id]').id;"
      "  return a.animationName + ' ' + where + (t.closest('[hidden]') ? ' (hidden)' : ''); }).sort();"
      "return [document.title === 'Hub' ? 'Hub' : document.getElementById('title').textContent, running, "
      "matchMedia('(-webkit-transform-3d)').matches];";
  const auto on = [&](const std::string& title) {
    return "eval:for (let i = 0; i < 400 && document.getElementById('title').textContent !== " + json(title).dump() +
           "; i++) await new Promise((r) => setTimeout(r, 50));" + probe;
  };
  const auto answers = [&](const char* name) {
    return "answers:" + path_arg(sb.root() / (std::string(name) + ".json"));
  };
  const std::string origin = std::string(ASSET_ORIGIN) + "/";
  const std::vector<std::string> args = {
      "--module", QZ_SHELL_MODULE, "--data", path_arg(sb.root() / "app-support"), "--assets", QZ_START_PAGE_DIR,
      "--commands", path_arg(sb.root() / "checking.json"), "--app-navigation", "--csp",
      std::string(CONTENT_SECURITY_POLICY), "--admit", origin, "--",
      // 0-8: the views, one after the other.
      "eval:" + probe, answers("docker"), on("Docker isn't running"), answers("stopped"), on("Quorvel Hub is stopped"),
      answers("failed"), on("Quorvel Hub couldn't start"), answers("starting"), on("Starting Quorvel Hub"),
      // 9-11: the Hub answers; the window goes over to its page.
      answers("up"), "wait-page:location.origin === " + json(hub_url).dump(), "eval:" + probe,
      // 12-15: the Hub goes away; the same view shows the start page again.
      answers("stopped"), "load:" + origin + "index.html",
      "wait-page:location.protocol === 'qzapp:' && "
      "document.getElementById('title').textContent === 'Quorvel Hub is stopped'",
      "eval:" + probe};
  auto out = run_process(QZ_SHELL_HARNESS, args, {.time_limit = Millis{120000}});
  ASSERT_TRUE(out.ok()) << out.error();
  const HarnessSteps steps(out->stdout_text());
  const std::string& all = steps.all;
  ASSERT_EQ(out->exit_code.value_or(-1), 0) << all << out->stderr_text();
  auto step = [&](int index) {
    const json line = steps.line(index);
    return line.contains("value") ? line["value"] : line;
  };
  const json none = json::array();
  struct Seen {
    int step;
    const char* title;
    json running;
    bool composited;
  };
  const Seen table[] = {
      {0, "Checking Quorvel Hub", json::array({"qz-spin #initialising"}), false},
      {2, "Docker isn't running", json::array({"qz-spin #waiting"}), false},
      {4, "Quorvel Hub is stopped", none, false},
      {6, "Quorvel Hub couldn't start", none, false},
      {8, "Starting Quorvel Hub", json::array({"qz-pulse count 1 Starting", "qz-pulse row"}), false},
      {11, "Hub", none, true},
      {15, "Quorvel Hub is stopped", none, false},
  };
  for (const Seen& seen : table)
    EXPECT_EQ(step(seen.step), json::array({seen.title, seen.running, seen.composited})) << "step " << seen.step << "\n"
                                                                                         << all;
}

}  // namespace
}  // namespace qz
