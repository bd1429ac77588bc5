// The start page in the real window (the test command runs this binary under
// xvfb-run): the shell harness serves the folder the built-in table was made
// from, with the window's own policy, and answers the page's commands from a
// script.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/platform/build_settings.h"
#include "core/platform/paths.h"
#include "core/platform/security_policy.h"
#include "core/util/process.h"
#include "tests/support/real_tools.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using nlohmann::json;

TEST(StartPageWindow, PollsDrawsInManropeAndSendsItsCommands) {
  const char* display = std::getenv("DISPLAY");
  QZ_REQUIRE_REAL(display != nullptr && *display != '\0', "no X display (run under xvfb-run)");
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
  for (const char* key : {"get_startup_progress_command", "plugin:window|is_maximized", "plugin:window|minimize",
                          "get_hub_api_url_command", "get_stack_change_state_command", "start_hub_command"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key << "\n" << all;
  }
}

}  // namespace
}  // namespace qz
