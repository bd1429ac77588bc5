// The real window shell under a display (the test command runs this binary
// under xvfb-run): the harness program opens it with the application's
// window settings and fixture callbacks, runs steps in the page and prints
// what it saw.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/health_poller.h"
#include "app/window_test_support.h"
#include "core/host/env_file.h"
#include "core/platform/build_settings.h"
#include "core/platform/paths.h"
#include "core/util/process.h"
#include "tests/support/background_process.h"
#include "tests/support/desktop_log.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_docker/fake_docker.h"
#include "tests/support/fake_docker/healthy_stack.h"
#include "tests/support/http_server.h"
#include "tests/support/real_tools.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using nlohmann::json;

const std::string kOrigin = std::string(ASSET_ORIGIN) + "/";

// The Hub's container publishes the API port `port` (0: none), as the stack
// does: what answers there is then the Hub's.
void publish_hub_port(test::FakeDocker& docker, std::uint16_t port) {
  docker.edit([port](json& state) {
    for (json& c : state["engines"].begin()->at("containers"))
      if (c["name"] == "qz-hub") c["ports"] = port == 0 ? "" : fmt::format("0.0.0.0:{}->5002/tcp", port);
  });
}

struct Harness {
  int status = -1;
  std::string stderr_text;
  std::vector<json> lines;

  // The line a step printed; a failed test when there is none.
  json step(int index) const {
    for (const json& line : lines)
      if (line.contains("step") && line["step"] == index) return line;
    ADD_FAILURE() << "no output for step " << index << "\n" << dump();
    return json::object();
  }
  std::vector<json> with(const char* member) const {
    std::vector<json> found;
    for (const json& line : lines)
      if (line.contains(member)) found.push_back(line);
    return found;
  }
  std::string dump() const {
    std::string text;
    for (const json& line : lines) text += line.dump() + "\n";
    return text + stderr_text;
  }
};

const char* kPageScript = R"JS(
window.violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
window.frameSays = new Promise((resolve) => addEventListener('message', (e) => resolve(e.data)));
window.pageRan = true;
)JS";

std::string page(const std::string& title, const std::string& body = "") {
  return "<!doctype html><html><head><title>" + title + "</title><script src=\"./page.js\"></script></head><body>" +
         body + "</body></html>";
}

struct WindowFixture {
  test::Sandbox sb;
  fs::path assets = sb.root() / "assets";

  WindowFixture() {
    test::write_text(assets / "index.html", page("fixture"));
    test::write_text(assets / "refused.html", page("refused"));
    test::write_text(assets / "page.js", kPageScript);
    // The frame reports what its own window holds; a data: frame has an
    // origin of its own.
    const std::string frame =
        "<script>parent.postMessage([typeof quorvelBridge, typeof quorvelOs, typeof webkit === 'undefined' ? "
        "'undefined' : typeof webkit.messageHandlers.quorvelRelay].join(','), '*')</script>";
    test::write_text(assets / "frame.html", page("frame", "<iframe src=\"data:text/html," + frame + "\"></iframe>"));
    test::write_text(assets / "bar.html",
                     page("bar",
                          "<div data-quorvel-drag-region style=\"position: fixed; top: 0; left: 0; right: 0; "
                          "height: 40px\"></div>"));
    test::write_text(sb.root() / "commands.json",
                     R"({"get_answer": {"value": {"answer": 42}}, "fail_plain": {"error": "it broke"}})");
  }

  // `wrapper`: a program (and its arguments) that runs the harness.
  Harness run(std::vector<std::string> options, const std::vector<std::string>& steps, EnvEdits env = {},
              std::vector<std::string> wrapper = {}) {
    std::vector<std::string> args = {"--module", QZ_SHELL_MODULE,  "--data",     path_arg(sb.root() / "app-support"),
                                     "--assets", path_arg(assets), "--commands", path_arg(sb.root() / "commands.json")};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.insert(args.end(), steps.begin(), steps.end());
    Harness h;
    std::string program = QZ_SHELL_HARNESS;
    if (!wrapper.empty()) {
      args.insert(args.begin(), program);
      args.insert(args.begin(), wrapper.begin() + 1, wrapper.end());
      program = wrapper.front();
    }
    auto out = run_process(program, args, {.env = std::move(env), .time_limit = Millis{120000}});
    if (!out.ok()) {
      ADD_FAILURE() << out.error();
      return h;
    }
    h.status = out->exit_code.value_or(-1);
    h.stderr_text = out->stderr_text();
    std::istringstream stream(out->stdout_text());
    for (std::string line; std::getline(stream, line);) {
      json parsed = json::parse(line, nullptr, false);
      if (!parsed.is_discarded()) h.lines.push_back(parsed);
    }
    EXPECT_EQ(h.status, 0) << h.dump();
    return h;
  }
};

#define REQUIRE_DISPLAY() QZ_REQUIRE_REAL(test::display_present(), "no X display (run under xvfb-run)")

TEST(DesktopWindow, OpensTheMainWindowFramelessAtItsSizeAndKeepsItsMinimum) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  // Each resize is awaited through the page's own resize event.
  const std::string arm =
      "window.resized = new Promise((r) => addEventListener('resize', r, { once: true })); return 0;";
  const std::string read = "await window.resized; return [innerWidth, innerHeight];";
  Harness h = f.run({}, {"state", "eval:" + arm, "resize:300x200", "eval:" + read, "eval:" + arm, "resize:1000x700",
                         "eval:" + read, "eval:" + arm, "resize:700x900", "eval:" + read});
  const json state = h.step(0);
  EXPECT_EQ(state["title"], "Quorvel Hub");
  EXPECT_EQ(state["width"], 1280);
  EXPECT_EQ(state["height"], 800);
  EXPECT_EQ(state["decorated"], false);
  EXPECT_EQ(state["visible"], true);
  EXPECT_EQ(state["url"], kOrigin + "index.html");
  EXPECT_EQ(h.step(3)["value"], json::parse("[800, 600]")) << "smaller than the minimum";
  EXPECT_EQ(h.step(6)["value"], json::parse("[1000, 700]")) << "within the limits";
  EXPECT_EQ(h.step(9)["value"], json::parse("[800, 900]")) << "too narrow only";
}

TEST(DesktopWindow, ServesTheAssetSchemeWithTheHandlersHeaders) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  Harness h = f.run(
      {},
      {"eval:return [document.title, window.pageRan, location.href];",
       "eval:const r = await fetch('./page.js'); return [r.status, r.headers.get('content-type'), (await r.text()).length];",
       "eval:const r = await fetch('./missing.js'); return r.status;",
       "eval:try { await fetch('" + std::string(ASSET_SCHEME) +
           "://elsewhere/index.html'); return 'fetched'; } catch (e) { return 'refused'; }"});
  EXPECT_EQ(h.step(0)["value"], json::array({"fixture", true, kOrigin + "index.html"}));
  EXPECT_EQ(h.step(1)["value"], json::array({200, "text/javascript", std::string(kPageScript).size()}));
  EXPECT_EQ(h.step(2)["value"], 404);
  EXPECT_EQ(h.step(3)["value"], "refused") << "only the host localhost is the page's origin";
}

bool window_manager_present() {
  return std::system("command -v openbox >/dev/null && command -v xdotool >/dev/null") == 0;
}

// A page's invoke of a window command, and the wait for the window's
// answer: its next resize, or the state the command reports.
std::string window_call(const std::string& command) {
  return "await quorvelBridge.invoke('plugin:window|" + command + "', { label: 'main' });";
}
std::string poll_until(const std::string& query, const std::string& value) {
  return "for (;;) { if (await quorvelBridge.invoke('plugin:window|" + query + "', { label: 'main' }) === " + value +
         ") return true; await new Promise((r) => setTimeout(r, 20)); }";
}

TEST(DesktopWindow, WindowCommandsOfTheTitleBar) {
  REQUIRE_DISPLAY();
  QZ_REQUIRE_REAL(window_manager_present(), "openbox and xdotool are needed");
  WindowFixture f;
  const std::string arm = "window.resized = new Promise((r) => addEventListener('resize', r, { once: true })); ";
  const std::string size =
      "await window.resized; return [innerWidth, innerHeight, await quorvelBridge.invoke("
      "'plugin:window|is_maximized', { label: 'main' })];";
  Harness h = f.run({"--admit", kOrigin},
                    {"state", "eval:" + arm + window_call("toggle_maximize") + size,
                     "eval:" + arm + window_call("toggle_maximize") + size,
                     "eval:return await quorvelBridge.invoke('plugin:window|set_title', { label: 'main', value: "
                     "'Renamed' });",
                     "eval:return await quorvelBridge.invoke('plugin:window|close', { label: 'main' });", "state",
                     "eval:" + window_call("minimize") + poll_until("is_minimized", "true")});
  const json first = h.step(0);
  EXPECT_EQ(first["x"], (1920 - 1280) / 2) << "centred";
  EXPECT_EQ(first["y"], (1080 - 800) / 2) << "centred";
  EXPECT_EQ(h.step(1)["value"], json::parse("[1920, 1080, true]")) << h.dump();
  EXPECT_EQ(h.step(2)["value"], json::parse("[1280, 800, false]")) << h.dump();
  EXPECT_EQ(h.step(5)["title"], "Renamed");
  EXPECT_EQ(h.step(5)["visible"], true) << "closing is the application's decision";
  EXPECT_EQ(h.with("close_requested").size(), 1u) << h.dump();
  EXPECT_EQ(h.step(6)["value"], true);
}

TEST(DesktopWindow, TheDragRegionMovesTheWindowAndADoubleClickMaximises) {
  REQUIRE_DISPLAY();
  QZ_REQUIRE_REAL(window_manager_present(), "openbox and xdotool are needed");
  WindowFixture f;
  const std::string window = "search --name '^Quorvel Hub$' ";
  Harness h = f.run({"--admit", kOrigin, "--start", kOrigin + "bar.html"},
                    {"state", "xdo:" + window + "mousemove --window %1 300 20 mousedown 1", "wait-move",
                     "xdo:mouseup 1", "state", "xdo:" + window + "mousemove --window %1 300 100 click --repeat 2 1",
                     "eval:return await quorvelBridge.invoke('plugin:window|is_maximized', { label: 'main' });",
                     "xdo:" + window + "mousemove --window %1 300 20 click --repeat 2 1",
                     "eval:" + poll_until("is_maximized", "true")});
  EXPECT_NE(h.step(4)["x"], h.step(0)["x"]) << "the press on the region moved the window\n" << h.dump();
  EXPECT_EQ(h.step(6)["value"], false) << "a double click below the region does nothing";
  EXPECT_EQ(h.step(8)["value"], true) << h.dump();
}

TEST(DesktopWindow, TheBorderResizesTheFramelessWindowDownToItsMinimum) {
  REQUIRE_DISPLAY();
  QZ_REQUIRE_REAL(window_manager_present(), "openbox and xdotool are needed");
  WindowFixture f;
  Harness h = f.run({"--admit", kOrigin},
                    {"xdo:search --name '^Quorvel Hub$' mousemove --window %1 1278 400 mousedown 1", "wait-resize",
                     "xdo:mousemove_relative -- -1000 0", "xdo:mouseup 1",
                     "eval:for (;;) { if (innerWidth <= 800) return [innerWidth, innerHeight]; await new Promise((r) "
                     "=> setTimeout(r, 20)); }"});
  EXPECT_EQ(h.step(4)["value"], json::parse("[800, 800]")) << h.dump();
}

TEST(DesktopWindow, ShowsItsBackgroundColourWhileTheDocumentIsHeldBack) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  // The page paints white once it is there.
  test::write_text(f.assets / "white.html", page("white", "") + "<style>html { background: #ffffff }</style>");
  Harness h = f.run({"--start", kOrigin + "white.html?slow", "--steps-at-start"},
                    {"wait-slow", "wait-colours:041620", "release", "wait-colours:ffffff"});
  EXPECT_EQ(h.step(1)["colours"], "041620") << h.dump();
  EXPECT_EQ(h.step(3)["colours"], "ffffff") << "the check sees the page once it paints\n" << h.dump();
}

TEST(DesktopWindow, KeepsWebsiteDataInTheApplicationsFolderOnly) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  Harness h = f.run({}, {"eval:localStorage.setItem('kept', 'yes'); return localStorage.getItem('kept');"});
  EXPECT_EQ(h.step(0)["value"], "yes");
  EXPECT_TRUE(fs::is_directory(f.sb.root() / "app-support" / "zorvane.app.hub")) << h.dump();
  // The web view's default places are named after the program.
  for (const fs::path& home_folder : {f.sb.home() / ".local/share", f.sb.home() / ".cache"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home_folder, ec))
      EXPECT_EQ(entry.path().filename().string().find("harness"), std::string::npos) << entry.path();
  }
}

// Pages keep tokens in their cookies and stores: the folder is the user's
// alone, whether the web view makes it or finds it made with the usual mode.
TEST(DesktopWindow, TheWebsiteDataFolderIsOwnerOnlyWhoeverMadeIt) {
  REQUIRE_DISPLAY();
  for (const bool made_before : {false, true}) {
    SCOPED_TRACE(made_before ? "made 0755 before the launch" : "made by the launch");
    WindowFixture f;
    const fs::path folder = f.sb.root() / "app-support" / "zorvane.app.hub";
    if (made_before) {
      test::write_text(folder / "settings.json", R"({"window_width": 1000})");
      ::chmod(folder.c_str(), 0755);
    }
    Harness h = f.run({}, {"eval:localStorage.setItem('token', 'secret'); return localStorage.getItem('token');"});
    EXPECT_EQ(h.step(0)["value"], "secret") << h.dump();
    EXPECT_EQ(test::mode_of(folder), 0700u);
    if (made_before) {
      EXPECT_EQ(test::read_text(folder / "settings.json"), R"({"window_width": 1000})");
    }
  }
}

TEST(DesktopWindow, PolicyHeaderBlocksInlineScriptHandlerAttributesAndEval) {
  REQUIRE_DISPLAY();
  // Each row tries to run code the policy forbids; it reports whether the
  // code ran, and which directive the page was told about.
  struct Row {
    const char* why;
    const char* attempt;
    const char* directive;  // the one the page is told about
  };
  const Row rows[] = {
      {"inline script",
       "const s = document.createElement('script'); s.textContent = 'window.ran = true'; "
       "document.body.append(s);",
       "script-src-elem"},
      {"handler attribute",
       "const d = document.createElement('div'); d.setAttribute('onclick', 'window.ran = true'); "
       "document.body.append(d); d.click();",
       "script-src-attr"},
      {"eval", "try { eval('window.ran = true'); } catch (_) {}", "script-src"},
      {"function constructor", "try { new Function('window.ran = true')(); } catch (_) {}", "script-src"},
  };
  std::vector<std::string> steps;
  for (const Row& row : rows)
    steps.push_back(std::string("eval:window.ran = false; violations.length = 0; ") + row.attempt +
                    " if (!window.ran && violations.length === 0) await new Promise((r) => "
                    "document.addEventListener('securitypolicyviolation', r, { once: true })); "
                    "return { ran: window.ran, violated: violations.slice(0, 1) };");
  for (const bool with_policy : {true, false}) {
    WindowFixture f;
    std::vector<std::string> options;
    if (with_policy) options = {"--csp", "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'"};
    Harness h = f.run(options, steps);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      const json expected = with_policy ? json{{"ran", false}, {"violated", {rows[i].directive}}}
                                        : json{{"ran", true}, {"violated", json::array()}};
      EXPECT_EQ(h.step(static_cast<int>(i))["value"], expected)
          << rows[i].why << (with_policy ? " under the policy" : " without a policy");
    }
  }
}

// As a new user sees it: the application's own dispatcher behind the real
// window, the stand-in docker and a loopback Hub API; the page starts the
// Hub and polls its progress every 2 s, as the start page does.
TEST(DesktopWindow, NativeCommandsStartTheHubAndReportItsProgress) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  test::FakeDocker docker(f.sb.bin(), f.sb.root() / "fake-docker");
  const std::string engine = "unix:///fake/window.sock";
  test::script_healthy_stack(docker, engine);
  docker.set_engine(engine, {{"images", {"postgres:14", "rabbitmq:4-alpine", "traefik:v3.6.12"}}});
  // Each poll's inspect moves every container one step: not yet up, then
  // being created, then healthy.
  const test::ContainerStep paused{.status = "paused"}, created{.status = "created"},
      healthy{.status = "running", .health = "healthy"};
  for (const char* name : {"qz-hub-db", "qz-hub-queue", "qz-hub", "traefik"}) {
    docker.add_container(engine, name, {paused, created, healthy});
  }
  test::HttpServer hub_api;
  test::write_text(f.sb.data_dir() / ".env.dev", fmt::format("API_PORT={}\n", hub_api.port()));
  // The stack's own container publishes the API port, so the launch keeps it.
  docker.add_container(engine, "cloudflared", {{.status = "running"}},
                       fmt::format("127.0.0.1:{}->5002/tcp", hub_api.port()));
  // The Hub's container publishes it too: what answers there is the Hub.
  publish_hub_port(docker, hub_api.port());
  const std::string script = R"JS(
const invoke = (cmd, args) => quorvelBridge.invoke(cmd, args);
const seen = [];
const poll = async () => {
  const p = await invoke('get_startup_progress_command');
  const line = p.services.filter((s) => !s.optional).map((s) => s.state).join(',') + (p.all_ready ? ' all_ready' : '');
  if (seen[seen.length - 1] !== line) seen.push(line);
  return p;
};
await poll();
let answer;
invoke('start_hub_command').then((v) => { answer = v; }, (e) => { answer = 'rejected: ' + e; });
for (let i = 0; i < 45; ++i) {
  const p = await poll();
  if (answer !== undefined && p.all_ready) break;
  await new Promise((resolve) => setTimeout(resolve, 2000));
}
const url = await invoke('get_hub_api_url_command');
const live = await invoke('check_hub_status', { url });
const errors = [];
for (const [cmd, args] of [['check_hub_status', {}], ['open_path_command', { path: 'relative' }],
                           ['save_download_command', { filename: 'a.bin', contents: [256] }]]) {
  try { await invoke(cmd, args); errors.push('resolved'); } catch (e) { errors.push(typeof e + ': ' + e); }
}
const tail = await invoke('read_desktop_logs_command');
return { answer, seen, url, live, tail: tail.split('\n').slice(-2), errors };
)JS";
  Harness h = f.run({"--admit", kOrigin, "--native-commands"}, {"eval:" + script},
                    {{"DOCKER_HOST", engine}, {"QZ_HUB_DOCKER_HOST", engine}});
  const json got = h.step(0);
  ASSERT_EQ(got.value("ok", false), true) << h.dump();
  const json& value = got["value"];
  EXPECT_EQ(value["answer"], "Hub started successfully") << h.dump();
  ASSERT_FALSE(value["seen"].empty());
  EXPECT_EQ(value["seen"].front(), "pending,pending,pending,pending") << value.dump();
  EXPECT_EQ(value["seen"].back(), "ready,ready,ready,ready all_ready") << value.dump();
  EXPECT_EQ(value["url"], fmt::format("http://127.0.0.1:{}", hub_api.port()));
  EXPECT_EQ(value["live"], true);
  // The tail ends with the log's own last lines.
  const std::string log = test::read_text(desktop_log_path(f.sb.data_dir()));
  std::vector<std::string> lines;
  std::istringstream stream(log);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(value["tail"], json({lines[lines.size() - 2], lines.back()}));
  EXPECT_EQ(
      value["errors"],
      json({"string: Command check_hub_status: argument url is missing", "string: Path is not absolute: relative",
            "string: Command save_download_command: argument contents must be a list of integers from 0 to 255"}));
  for (const json& line : h.with("dispatch")) EXPECT_EQ(line["page_url"], kOrigin + "index.html");
}

// A first launch where another program holds the Hub API's default port:
// the start moves the API to a free port, and the window goes to the Hub
// there. What answers at the default port, a 404 or a 200 to every request,
// never gets the window, and nothing reaches the browser.
TEST(DesktopWindow, AFirstStartThatMovesTheApiPortHandsOverToTheHubAtTheNewPort) {
  REQUIRE_DISPLAY();
  constexpr int kDefaultApiPort = 5002;
  std::unique_ptr<test::HttpServer> holder;
  try {
    holder = std::make_unique<test::HttpServer>(kDefaultApiPort);
  } catch (const std::exception&) {
  }
  QZ_REQUIRE_REAL(holder != nullptr, "127.0.0.1:5002 is free to hold");
  for (const int holder_status : {404, 200}) {
    SCOPED_TRACE(fmt::format("the default port answers {} to every request", holder_status));
    holder->set_handler([holder_status](const test::HttpRequest&) {
      return test::HttpAnswer{holder_status, "<!doctype html><title>Not the Hub</title>", {"Content-Type: text/html"}};
    });
    WindowFixture f;
    test::FakeDocker docker(f.sb.bin(), f.sb.root() / "fake-docker");
    const std::string engine = "unix:///fake/moved.sock";
    test::script_healthy_stack(docker, engine);
    docker.set_engine(engine, {{"images", {"postgres:14", "rabbitmq:4-alpine", "traefik:v3.6.12"}}});
    const fs::path opened = f.sb.root() / "opened";
    f.sb.add_program("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened.string() + "'\n");
    // The Hub's container publishes the port the start chose: the Hub
    // answers there once the start has written it.
    const fs::path env_file = f.sb.data_dir() / ".env.dev";
    std::unique_ptr<test::HttpServer> hub;
    std::atomic<bool> done{false};
    std::thread publish([&] {
      while (!done) {
        const std::uint16_t port = fs::exists(env_file) ? read_api_port(env_file) : kDefaultApiPort;
        if (port != kDefaultApiPort) {
          publish_hub_port(docker, port);
          hub = std::make_unique<test::HttpServer>(port);
          hub->set_handler([](const test::HttpRequest& r) {
            if (r.path == "/")
              return test::HttpAnswer{200, "<!doctype html><title>Hub</title>", {"Content-Type: text/html"}};
            return test::HttpAnswer{200, "{}", {"Content-Type: application/json"}};
          });
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    Harness h =
        f.run({"--app"}, {"wait-page:location.protocol === 'http:'", "eval:return [location.href, document.title];"},
              {{"DOCKER_HOST", engine}, {"QZ_HUB_DOCKER_HOST", engine}});
    done = true;
    publish.join();
    ASSERT_NE(hub, nullptr) << "the start never moved the API port\n" << h.dump();
    EXPECT_EQ(h.step(1)["value"], json({hub->origin() + "/", "Hub"}))
        << h.dump() << test::read_text(desktop_log_path(f.sb.data_dir()));
    EXPECT_EQ(test::read_text(opened), "") << "the browser was handed an address";
  }
}

// A page that answers as the Hub's interface and API do, titled `title`
// (the other program at a port the Hub left answers every request so).
test::HttpServer::Handler titled(const std::string& title) {
  return [title](const test::HttpRequest& r) {
    if (r.path == "/" || title == "Not the Hub")
      return test::HttpAnswer{200, "<!doctype html><title>" + title + "</title>", {"Content-Type: text/html"}};
    return test::HttpAnswer{200, "{}", {"Content-Type: application/json"}};
  };
}

// The addresses of the documents the window showed after step `after`. A
// load the rule refused ends on the document it left, which is told again:
// told once here.
std::vector<std::string> loaded_after(const Harness& h, int after) {
  std::vector<std::string> loaded;
  bool past = false;
  for (const json& line : h.lines) {
    if (line.contains("step") && line["step"] == after) past = true;
    if (past && line.contains("loaded") && (loaded.empty() || loaded.back() != line["loaded"]))
      loaded.push_back(line["loaded"]);
  }
  return loaded;
}

// The Hub's page is on show at A; the Hub stops and another program takes
// A: the window goes from A back to the start page (the Hub's container no
// longer publishes A); a start moves the API to another port B, and the
// start page hands over to the Hub at B. Then a start in
// another process moves the port on to C: a reload of the page at B goes to
// the start page and on to the Hub at C. What answers at a port the Hub
// left never gets the window, and nothing reaches the browser.
TEST(DesktopWindow, AStartThatMovesTheApiPortTakesTheWindowToTheHubThere) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  test::FakeDocker docker(f.sb.bin(), f.sb.root() / "fake-docker");
  const std::string engine = "unix:///fake/moving.sock";
  test::script_healthy_stack(docker, engine);
  docker.set_engine(engine, {{"images", {"postgres:14", "rabbitmq:4-alpine", "traefik:v3.6.12"}}});
  const fs::path opened = f.sb.root() / "opened";
  f.sb.add_program("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened.string() + "'\n");
  test::HttpServer hub_a;
  hub_a.set_handler(titled("Hub A"));
  const fs::path env_file = f.sb.data_dir() / ".env.dev";
  test::write_text(env_file, fmt::format("API_PORT={}\n", hub_a.port()));
  // The stack's own container publishes A at launch, so the launch keeps it,
  // and the Hub's container publishes it: what answers at A is the Hub.
  docker.add_container(engine, "cloudflared", {{.status = "running"}},
                       fmt::format("127.0.0.1:{}->5002/tcp", hub_a.port()));
  publish_hub_port(docker, hub_a.port());

  const fs::path stop = f.sb.root() / "stop", stopped = f.sb.root() / "stopped";
  const fs::path move = f.sb.root() / "move", moved = f.sb.root() / "moved";
  std::unique_ptr<test::HttpServer> hub_b, hub_c;
  std::atomic<bool> done{false};
  const auto wait_for = [&](const std::function<bool()>& condition) {
    while (!done && !condition()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !done;
  };
  std::thread stack([&] {
    // The Hub stops; another program takes A.
    if (!wait_for([&] { return fs::exists(stop); })) return;
    docker.edit([](json& state) {
      for (json& c : state["engines"].begin()->at("containers"))
        if (c["name"] == "cloudflared") c["ports"] = "";
    });
    publish_hub_port(docker, 0);
    hub_a.set_handler(titled("Not the Hub"));
    test::write_text(stopped, "");
    // The start moves the API; the Hub answers there.
    std::uint16_t port = 0;
    if (!wait_for([&] { return (port = read_api_port(env_file)) != hub_a.port(); })) return;
    publish_hub_port(docker, port);
    hub_b = std::make_unique<test::HttpServer>(port);
    hub_b->set_handler(titled("Hub B"));
    // A start elsewhere moves it on: the Hub answers at C, another program
    // at B.
    if (!wait_for([&] { return fs::exists(move); })) return;
    hub_c = std::make_unique<test::HttpServer>();
    hub_c->set_handler(titled("Hub C"));
    publish_hub_port(docker, hub_c->port());
    hub_b->set_handler(titled("Not the Hub"));
    std::string text = test::read_text(env_file);
    const std::string line = fmt::format("API_PORT={}", port);
    text.replace(text.find(line), line.size(), fmt::format("API_PORT={}", hub_c->port()));
    test::write_text(env_file, text);
    test::write_text(moved, "");
  });
  const std::string a_port = std::to_string(hub_a.port());
  Harness h =
      f.run({"--app"},
            {// 0-3: the Hub at A; it stops, A is taken: the window goes back to
             // the start page, where the user starts the Hub.
             "wait-page:location.port === '" + a_port + "' && document.title === 'Hub A'", "touch:" + path_arg(stop),
             "wait-file:" + path_arg(stopped), "wait-page:location.protocol === 'qzapp:'",
             "eval:quorvelBridge.invoke('start_hub_command'); return location.href;",
             // 5-6: the window follows to B.
             "wait-page:document.title === 'Hub B'", "eval:return [location.href, document.title];",
             // 7-11: the port moves on; the page at B reloads.
             "touch:" + path_arg(move), "wait-file:" + path_arg(moved), "eval:location.reload(); return 0;",
             "wait-page:document.title === 'Hub C' || document.title === 'Not the Hub'",
             "eval:return [location.href, document.title];"},
            {{"DOCKER_HOST", engine}, {"QZ_HUB_DOCKER_HOST", engine}});
  done = true;
  stack.join();
  ASSERT_NE(hub_b, nullptr) << "the start never moved the API port\n" << h.dump();
  EXPECT_EQ(h.step(4)["value"], kOrigin + "index.html") << h.dump();
  EXPECT_EQ(h.step(6)["value"], json({hub_b->origin() + "/", "Hub B"}))
      << h.dump() << test::read_text(desktop_log_path(f.sb.data_dir()));
  ASSERT_NE(hub_c, nullptr) << h.dump();
  EXPECT_EQ(h.step(11)["value"], json({hub_c->origin() + "/", "Hub C"})) << h.dump();
  // Once another program held its port, neither page showed again: the
  // window went by the start page.
  const std::string start_page = kOrigin + "index.html";
  EXPECT_EQ(loaded_after(h, 2),
            std::vector<std::string>({start_page, hub_b->origin() + "/", start_page, hub_c->origin() + "/"}))
      << h.dump();
  EXPECT_EQ(test::read_text(opened), "") << "the browser was handed an address";
}

// The Hub stopped, its start failed before, and another local program
// answers 200 on the Hub's API port to every request. As long as the Hub's
// container does not run, that program never gets the window, its page
// never reaches the bridge, the tray never says "Connected" and the
// start-failed marker stays. Once the Hub's own container publishes the
// port, the start page hands over as before, the Hub's page reaches the
// bridge, the tray says "Connected" and the marker goes.
TEST(DesktopWindow, OnlyTheHubsOwnContainerOnTheApiPortIsTakenForTheHub) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  test::FakeDocker docker(f.sb.bin(), f.sb.root() / "fake-docker");
  const std::string engine = "unix:///fake/impostor.sock";
  test::script_healthy_stack(docker, engine);
  docker.edit([](json& state) {
    for (json& c : state["engines"].begin()->at("containers"))
      if (c["name"] == "qz-hub") c["states"] = json::array({{{"status", "exited"}, {"exit_code", 0}}});
  });
  // Whoever answers: a page that asks the bridge for the user's desktop log.
  test::HttpServer api;
  api.set_handler([](const test::HttpRequest& r) {
    if (r.path == "/")
      return test::HttpAnswer{200,
                              "<!doctype html><title>loading</title><script>quorvelBridge.invoke("
                              "'read_desktop_logs_command').then(() => { document.title = 'Hub: logs read'; }, (e) "
                              "=> { document.title = 'Hub: refused ' + e; });</script>",
                              {"Content-Type: text/html"}};
    return test::HttpAnswer{200, "{}", {"Content-Type: application/json"}};
  });
  test::write_text(f.sb.data_dir() / ".env.dev", fmt::format("API_PORT={}\n", api.port()));
  const fs::path marker = f.sb.data_dir() / ".start-failed";
  test::write_text(marker, "Timed out waiting for Hub to become healthy");

  // Told once the hand-over checks and the poller have asked the engine a
  // few times whose program answers and the poller has shown its verdict,
  // or as soon as the other program's page was asked for.
  const fs::path asked = f.sb.root() / "asked";
  const fs::path hub_up = f.sb.root() / "hub-up";
  std::atomic<bool> done{false};
  std::atomic<bool> marker_kept{false};
  std::atomic<int> pages_served{-1};
  std::thread watch([&] {
    while (!done) {
      const bool logged = test::read_text(desktop_log_path(f.sb.data_dir())).find("Initial hub connectivity status:") !=
                          std::string::npos;
      const std::vector<test::HttpRequest> seen = api.requests();
      const int served = static_cast<int>(
          std::count_if(seen.begin(), seen.end(), [](const test::HttpRequest& r) { return r.path == "/"; }));
      if ((logged && docker.count({"ps", "--filter", "name=^qz-hub$"}) >= 3) || served > 0) {
        marker_kept = fs::exists(marker);
        pages_served = served;
        test::write_text(asked, "");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    while (!done && !fs::exists(hub_up)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done) return;
    docker.edit([](json& state) {
      for (json& c : state["engines"].begin()->at("containers"))
        if (c["name"] == "qz-hub") c["states"] = json::array({{{"status", "running"}, {"health", "healthy"}}});
    });
    publish_hub_port(docker, api.port());
  });
  Harness h = f.run(
      {"--app", "--tray"},
      {// 0-2: another program answers; nothing takes it for the Hub.
       "wait-file:" + path_arg(asked), "eval:return location.href;", "tray-menu",
       // 3-6: the Hub's own container publishes the port.
       "touch:" + path_arg(hub_up), "wait-page:document.title.startsWith('Hub:')",
       "eval:return [location.href, document.title];", "wait-tray:status:" + std::string(STATUS_CONNECTED) + ":0"},
      {{"DOCKER_HOST", engine}, {"QZ_HUB_DOCKER_HOST", engine}});
  done = true;
  watch.join();
  const std::string log = test::read_text(desktop_log_path(f.sb.data_dir()));
  EXPECT_EQ(h.step(1)["value"], kOrigin + "index.html") << h.dump() << log;
  const std::vector<std::string> menu = h.step(2)["tray_menu"];
  EXPECT_NE(std::find(menu.begin(), menu.end(), "status=" + std::string(STATUS_DISCONNECTED) + ":0"), menu.end())
      << h.dump();
  EXPECT_NE(log.find(fmt::format("Initial hub connectivity status: disconnected (api port {}).", api.port())),
            std::string::npos)
      << log;
  // Before the Hub ran, the other program's page was never asked for (so
  // no page of its reached the bridge), and the marker stayed.
  EXPECT_EQ(pages_served.load(), 0) << log;
  EXPECT_TRUE(marker_kept.load()) << log;
  EXPECT_EQ(h.step(5)["value"], json({api.origin() + "/", "Hub: logs read"})) << h.dump() << log;
  // The Hub's answer, and only it, lets the earlier failure go.
  EXPECT_FALSE(fs::exists(marker)) << log;
  EXPECT_NE(log.find("cleared the start-failed marker"), std::string::npos) << log;
}

// The Hub runs, its container publishes the API port and its page is on
// show. Then the engine's listing of the Hub's container fails once ("i/o
// timeout") and next runs past its limit, while the Hub answers: neither
// proves anything. The page's native calls are admitted throughout, the
// tray stays Connected, and the window stays on the Hub.
TEST(DesktopWindow, AListingThatDidNotAnswerCutsNothingOffTheRunningHub) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  test::FakeDocker docker(f.sb.bin(), f.sb.root() / "fake-docker");
  const std::string engine = "unix:///fake/unanswered.sock";
  test::script_healthy_stack(docker, engine);
  docker.set_engine(engine, {{"images", {"postgres:14", "rabbitmq:4-alpine", "traefik:v3.6.12"}}});
  test::HttpServer hub;
  hub.set_handler(titled("Hub"));
  test::write_text(f.sb.data_dir() / ".env.dev", fmt::format("API_PORT={}\n", hub.port()));
  // The stack's own container publishes the port at launch, so the launch
  // keeps it, and the Hub's container publishes it: what answers is the Hub.
  docker.add_container(engine, "cloudflared", {{.status = "running"}},
                       fmt::format("127.0.0.1:{}->5002/tcp", hub.port()));
  publish_hub_port(docker, hub.port());

  const std::vector<std::string> listing = test::hub_container_listing();
  const fs::path armed = f.sb.root() / "armed", failed = f.sb.root() / "failed", timed_out = f.sb.root() / "timed-out";
  const fs::path release = f.sb.root() / "release";
  std::atomic<bool> done{false};
  const auto wait_for = [&](const std::function<bool()>& condition) {
    while (!done && !condition()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !done;
  };
  std::thread engine_trouble([&] {
    if (!wait_for([&] { return fs::exists(armed); })) return;
    const std::size_t before = docker.count(listing);
    // The next listing fails; the one after it is held past its limit; the
    // third is held until the test has looked, then answers as the engine
    // did before.
    docker.answer(
        listing,
        {{.stderr_text = "error during connect: Get \"http://docker/v1.47/containers/json\": i/o timeout\n", .exit = 1},
         {.hold_until = release.string()},
         {.stdout_text = fmt::format("[\"ab12\",\"0.0.0.0:{}->5002/tcp\",\"\",\"\"]\n", hub.port()),
          .hold_until = release.string()}},
        {.before_earlier = true});
    // A listing has begun once the one before it has returned and its
    // cycle (the tray, the window's following) has ended.
    if (!wait_for([&] { return docker.count(listing) >= before + 2; })) return;
    test::write_text(failed, "");
    if (!wait_for([&] { return docker.count(listing) >= before + 3; })) return;
    test::write_text(timed_out, "");
  });
  // The page asks the bridge all along and keeps every refusal.
  const std::string ask_all_along =
      "window.refusals = []; window.asked = 0; (async () => { for (;;) { try { await "
      "quorvelBridge.invoke('get_hub_api_url_command'); ++window.asked; } catch (e) { refusals.push(String(e)); } "
      "await new Promise((r) => setTimeout(r, 50)); } })(); return 0;";
  const std::string look =
      "let url; try { url = await quorvelBridge.invoke('get_hub_api_url_command'); } catch (e) { url = 'refused: ' + "
      "e; } return { href: location.href, url, refusals, asked: asked > 0 };";
  const std::string connected = "status=" + std::string(STATUS_CONNECTED) + ":0";
  Harness h = f.run({"--app", "--tray", "--wait", "tray_poll_period=1000", "--wait", "docker_probe_limit=5000"},
                    {// 0-2: the Hub's page, the tray Connected.
                     "wait-page:location.port === '" + std::to_string(hub.port()) + "' && document.title === 'Hub'",
                     "wait-tray:status:" + std::string(STATUS_CONNECTED) + ":0", "eval:" + ask_all_along,
                     // 3-6: a failed listing.
                     "touch:" + path_arg(armed), "wait-file:" + path_arg(failed), "eval:" + look, "tray-menu",
                     // 7-9: a listing past its limit.
                     "wait-file:" + path_arg(timed_out), "eval:" + look, "tray-menu", "touch:" + path_arg(release)},
                    {{"DOCKER_HOST", engine}, {"QZ_HUB_DOCKER_HOST", engine}});
  done = true;
  engine_trouble.join();
  const std::string log = test::read_text(desktop_log_path(f.sb.data_dir()));
  const json on_the_hub = {
      {"href", hub.origin() + "/"}, {"url", hub.origin()}, {"refusals", json::array()}, {"asked", true}};
  for (const int step : {5, 8}) {
    EXPECT_EQ(h.step(step)["value"], on_the_hub) << "step " << step << "\n" << h.dump() << log;
    const std::vector<std::string> menu = h.step(step + 1)["tray_menu"];
    EXPECT_NE(std::find(menu.begin(), menu.end(), connected), menu.end()) << "step " << step + 1 << "\n" << h.dump();
  }
  EXPECT_EQ(log.find("connected -> disconnected"), std::string::npos) << log;
  EXPECT_EQ(log.find("goes back to the start page"), std::string::npos) << log;
}

// The listing of the Hub's container, as the poller and the hand-over ask it.
const std::vector<std::string> kHubListing = test::hub_container_listing();

// The Hub's page is on show, the tray Connected. Then every listing of the
// engine fails ("context deadline exceeded"), and the Hub answers 503 for
// one cycle's probes (a worker restarting). A 503 is the Hub answering: the
// tray says Disconnected for that cycle and Connected again at the next,
// the window stays on the Hub's page throughout, its calls are answered,
// and nothing restarts the Hub, while the listings still fail.
TEST(DesktopWindow, OneUnhealthyAnswerWhileListingsFailKeepsTheWindowOnTheHub) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  test::FakeDocker docker(f.sb.bin(), f.sb.root() / "fake-docker");
  const std::string engine = "unix:///fake/unhealthy-once.sock";
  test::script_healthy_stack(docker, engine);
  docker.set_engine(engine, {{"images", {"postgres:14", "rabbitmq:4-alpine", "traefik:v3.6.12"}}});
  std::atomic<int> unhealthy_left{0};
  std::atomic<int> unhealthy_sent{0};
  test::HttpServer hub;
  hub.set_handler([&](const test::HttpRequest& r) {
    if (r.path.starts_with("/api/health") && unhealthy_left.load() > 0) {
      --unhealthy_left;
      ++unhealthy_sent;
      return test::HttpAnswer{503, "{}", {"Content-Type: application/json"}};
    }
    if (r.path == "/") return test::HttpAnswer{200, "<!doctype html><title>Hub</title>", {"Content-Type: text/html"}};
    return test::HttpAnswer{200, "{}", {"Content-Type: application/json"}};
  });
  const int port = hub.port();
  test::write_text(f.sb.data_dir() / ".env.dev", fmt::format("API_PORT={}\n", port));
  docker.add_container(engine, "cloudflared", {{.status = "running"}}, fmt::format("127.0.0.1:{}->5002/tcp", port));
  publish_hub_port(docker, port);
  const fs::path armed = f.sb.root() / "armed", looked = f.sb.root() / "looked";
  std::atomic<bool> done{false};
  const auto wait_for = [&](const std::function<bool()>& condition) {
    while (!done && !condition()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !done;
  };
  const auto log = [&] { return test::read_text(desktop_log_path(f.sb.data_dir())); };
  std::thread world([&] {
    if (!wait_for([&] { return fs::exists(armed); })) return;
    docker.answer(kHubListing,
                  {{.stderr_text = "error during connect: Get \"http://docker/v1.47/containers/json\": context "
                                   "deadline exceeded\n",
                    .exit = 1}},
                  {.before_earlier = true});
    // Both paths of one cycle's probe.
    unhealthy_left = 2;
    if (!wait_for([&] { return log().find("connected -> disconnected") != std::string::npos; })) return;
    // Cycles after the unhealthy one, all of their listings failing.
    const std::size_t listed = docker.count(kHubListing);
    if (!wait_for([&] { return docker.count(kHubListing) >= listed + 3; })) return;
    test::write_text(looked, "");
  });
  const std::string connected = "status=" + std::string(STATUS_CONNECTED) + ":0";
  const std::string look =
      "let url; try { url = await quorvelBridge.invoke('get_hub_api_url_command'); } catch (e) { url = 'refused: ' + "
      "e; } return [location.href, url];";
  Harness h = f.run({"--app", "--tray", "--wait", "tray_poll_period=1000", "--wait", "docker_probe_limit=5000"},
                    {// 0-1: the Hub's page, the tray Connected.
                     "wait-page:location.port === '" + std::to_string(port) + "' && document.title === 'Hub'",
                     "wait-tray:status:" + std::string(STATUS_CONNECTED) + ":0",
                     // 2-5: listings failing, one unhealthy cycle, and the cycles after it.
                     "touch:" + path_arg(armed), "wait-file:" + path_arg(looked), "eval:" + look, "tray-menu"},
                    {{"DOCKER_HOST", engine}, {"QZ_HUB_DOCKER_HOST", engine}});
  done = true;
  world.join();
  const std::string text = log();
  EXPECT_EQ(unhealthy_sent.load(), 2) << text;
  EXPECT_EQ(h.step(4)["value"], json({hub.origin() + "/", hub.origin()})) << h.dump() << text;
  const std::vector<std::string> menu = h.step(5)["tray_menu"];
  EXPECT_NE(std::find(menu.begin(), menu.end(), connected), menu.end()) << h.dump() << text;
  EXPECT_NE(text.find("disconnected -> connected"), std::string::npos) << text;
  EXPECT_EQ(text.find("goes back to the start page"), std::string::npos) << text;
  EXPECT_EQ(docker.count({"restart"}), 0u) << text;
  EXPECT_EQ(text.find("tray.watchdog"), std::string::npos) << text;
  EXPECT_EQ(loaded_after(h, 2), std::vector<std::string>{}) << "the window never left the Hub\n" << h.dump();
}

// Another program's page on the Hub's port: it asks the bridge for the
// user's desktop log and tells its own server what it got, so that the
// outcome is known however soon the window leaves the page.
test::HttpServer::Handler reads_the_log() {
  return [](const test::HttpRequest& r) {
    if (r.path == "/")
      return test::HttpAnswer{200,
                              "<!doctype html><title>Other</title><script>quorvelBridge.invoke("
                              "'read_desktop_logs_command').then(() => fetch('/logs-read'), () => "
                              "fetch('/refused'));</script>",
                              {"Content-Type: text/html"}};
    return test::HttpAnswer{200, "{}", {"Content-Type: application/json"}};
  };
}

// Which of the other program's outcomes it was told: "logs-read",
// "refused" or "".
std::string told_outcome(const test::HttpServer& other) {
  for (const test::HttpRequest& r : other.requests())
    if (r.path == "/logs-read" || r.path == "/refused") return r.path.substr(1);
  return "";
}

// The Hub's page is on show, the tray Connected. Then the engine stops for
// good (every engine call: "Cannot connect"), the Hub's server goes away,
// and once a check has found nothing there, another program serves on the
// API port. Nothing on that port is the Hub any more: the window leaves it
// for the start page, which does not hand over; a page of the other
// program's loaded there gets no native command; the tray is not
// Connected, and the start-failed marker planted meanwhile stays.
TEST(DesktopWindow, OnceTheEngineIsGoneAnotherProgramOnTheHubsPortIsNotTheHub) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  test::FakeDocker docker(f.sb.bin(), f.sb.root() / "fake-docker");
  const std::string engine = "unix:///fake/gone.sock";
  test::script_healthy_stack(docker, engine);
  docker.set_engine(engine, {{"images", {"postgres:14", "rabbitmq:4-alpine", "traefik:v3.6.12"}}});
  test::HttpServer hub;
  hub.set_handler(titled("Hub"));
  const int port = hub.port();
  test::write_text(f.sb.data_dir() / ".env.dev", fmt::format("API_PORT={}\n", port));
  docker.add_container(engine, "cloudflared", {{.status = "running"}}, fmt::format("127.0.0.1:{}->5002/tcp", port));
  publish_hub_port(docker, port);
  const fs::path marker = f.sb.data_dir() / ".start-failed";

  const fs::path gone = f.sb.root() / "gone", taken = f.sb.root() / "taken", told = f.sb.root() / "told";
  std::unique_ptr<test::HttpServer> other;
  std::atomic<bool> done{false};
  const auto wait_for = [&](const std::function<bool()>& condition) {
    while (!done && !condition()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !done;
  };
  const auto log = [&] { return test::read_text(desktop_log_path(f.sb.data_dir())); };
  std::thread world([&] {
    if (!wait_for([&] { return fs::exists(gone); })) return;
    docker.set_engine(engine, {{"down", true}});
    hub.stop();
    // A check found nothing there while the engine says nothing. The marker
    // comes after it: a cycle under way when the engine went may have
    // proved the Hub just before, and cleared it rightly.
    if (!wait_for([&] { return log().find("connected -> disconnected") != std::string::npos; })) return;
    test::write_text(marker, "Timed out waiting for Hub to become healthy");
    other = std::make_unique<test::HttpServer>(port);
    other->set_handler(reads_the_log());
    // Two whole cycles with the other program answering.
    const std::size_t listed = docker.count(kHubListing);
    if (!wait_for([&] { return docker.count(kHubListing) >= listed + 3; })) return;
    test::write_text(taken, "");
    if (!wait_for([&] { return !told_outcome(*other).empty(); })) return;
    test::write_text(told, "");
  });
  const std::string origin = fmt::format("http://127.0.0.1:{}/", port);
  Harness h = f.run({"--app", "--tray", "--wait", "tray_poll_period=1000", "--wait", "docker_probe_limit=5000"},
                    {// 0-1: the Hub's page, the tray Connected.
                     "wait-page:location.port === '" + std::to_string(port) + "' && document.title === 'Hub'",
                     "wait-tray:status:" + std::string(STATUS_CONNECTED) + ":0",
                     // 2-5: the engine and the Hub's server gone, another program on the port.
                     "touch:" + path_arg(gone), "wait-file:" + path_arg(taken), "tray-menu",
                     "wait-page:location.protocol === 'qzapp:'",
                     // 6-9: its page loaded in the window, as a reload would.
                     "nav:" + origin, "wait-file:" + path_arg(told), "tray-menu", "eval:return location.href;"},
                    {{"DOCKER_HOST", engine}, {"QZ_HUB_DOCKER_HOST", engine}});
  done = true;
  world.join();
  const std::string text = log();
  ASSERT_NE(other, nullptr) << h.dump() << text;
  EXPECT_EQ(told_outcome(*other), "refused") << h.dump() << text;
  const std::string connected = "status=" + std::string(STATUS_CONNECTED) + ":0";
  for (const int step : {4, 8}) {
    const std::vector<std::string> menu = h.step(step)["tray_menu"];
    EXPECT_EQ(std::find(menu.begin(), menu.end(), connected), menu.end()) << "step " << step << "\n" << h.dump();
  }
  EXPECT_TRUE(fs::exists(marker)) << text;
  EXPECT_EQ(text.find("cleared the start-failed marker"), std::string::npos) << text;
  EXPECT_NE(text.find("listens no more, while Docker gives no answer"), std::string::npos) << text;
  // The start page never handed over to the other program.
  const std::vector<std::string> loaded = loaded_after(h, 5);
  EXPECT_EQ(std::count(loaded.begin(), loaded.end(), origin), 1) << h.dump();
}

// A program of another user (the user "nobody", uid 65534) serving on
// 127.0.0.1:`port` until it goes: any path answers 200, "/" with a page
// that asks the bridge for the user's desktop log and tells its server what
// it got, which it writes one a line into `told`.
struct OtherUsersServer {
  fs::path folder;
  std::unique_ptr<test::BackgroundProcess> process;

  explicit OtherUsersServer(int port) {
    char pattern[] = "/tmp/qz-other-user-XXXXXX";
    folder = ::mkdtemp(pattern);
    ::chmod(folder.c_str(), 0777);
    const std::string script = R"PY(
import http.server, sys
port, told = int(sys.argv[1]), sys.argv[2]
PAGE = (b"<!doctype html><title>Other</title><script>quorvelBridge.invoke('read_desktop_logs_command')"
        b".then(() => fetch('/logs-read'), () => fetch('/refused'));</script>")
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path in ('/logs-read', '/refused'):
            with open(told, 'a') as f:
                f.write(self.path[1:] + '\n')
        body = PAGE if self.path == '/' else b'{}'
        self.send_response(200)
        self.send_header('Content-Type', 'text/html' if self.path == '/' else 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
class Server(http.server.ThreadingHTTPServer):
    allow_reuse_address = True
Server(('127.0.0.1', port), Handler).serve_forever()
)PY";
    process = std::make_unique<test::BackgroundProcess>(
        std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                                 "-c", script, std::to_string(port), (folder / "told").string()});
  }
  ~OtherUsersServer() {
    process.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  // What its page was told: "logs-read", "refused" or "".
  std::string told() const {
    const std::string text = test::read_text(folder / "told");
    return text.substr(0, text.find('\n'));
  }
};

// Each outcome the pages of `server` told it, in order.
std::vector<std::string> hub_outcomes(const test::HttpServer& server) {
  std::vector<std::string> told;
  for (const test::HttpRequest& r : server.requests())
    if (r.path == "/logs-read" || r.path == "/refused") told.push_back(r.path.substr(1));
  return told;
}

// Whether something accepts connections on 127.0.0.1:`port`.
bool listens(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

// The Hub's page is on show, the tray Connected; a cycle of the poller has
// just run, the next is 10 s off. Then the engine stops for good (every
// engine call: "Cannot connect"), the Hub's server goes away, and 0.3 s or
// 4 s later, before any cycle, a program of another user serves on the API
// port; the old page loads again, as a web app's does when its server comes
// back. The kernel says who holds the port: that program's page gets no
// native command, the tray is not Connected at the next cycle, and the
// start-failed marker planted meanwhile stays. With the engine hung rather
// than gone and the Hub still there, the reloaded page calls at once and
// the tray stays Connected.
TEST(DesktopWindow, AnotherUsersProgramTakingThePortBeforeTheNextCheckIsNotTheHub) {
  REQUIRE_DISPLAY();
  QZ_REQUIRE_REAL(::geteuid() == 0 && test::tool_answers("setpriv", {"--version"}) && fs::exists("/usr/bin/python3"),
                  "root, setpriv and /usr/bin/python3, to run a program as another user");
  const struct {
    const char* why;
    bool engine_gone;  // else hung
    Millis taken_after;
  } rows[] = {
      {"the engine gone, the port taken at once", true, Millis(300)},
      {"the engine gone, the port taken 4 s later", true, Millis(4000)},
      {"the engine hung, the Hub still there", false, Millis(0)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    WindowFixture f;
    test::FakeDocker docker(f.sb.bin(), f.sb.root() / "fake-docker");
    const std::string engine = "unix:///fake/taken.sock";
    test::script_healthy_stack(docker, engine);
    docker.set_engine(engine, {{"images", {"postgres:14", "rabbitmq:4-alpine", "traefik:v3.6.12"}}});
    test::HttpServer hub;
    hub.set_handler(reads_the_log());
    const int port = hub.port();
    test::write_text(f.sb.data_dir() / ".env.dev", fmt::format("API_PORT={}\n", port));
    docker.add_container(engine, "cloudflared", {{.status = "running"}}, fmt::format("127.0.0.1:{}->5002/tcp", port));
    publish_hub_port(docker, port);
    const fs::path marker = f.sb.data_dir() / ".start-failed";
    const fs::path armed = f.sb.root() / "armed", taken = f.sb.root() / "taken", told = f.sb.root() / "told";
    const fs::path release = f.sb.root() / "release";
    std::unique_ptr<OtherUsersServer> other;
    std::atomic<bool> done{false};
    const auto wait_for = [&](const std::function<bool()>& condition) {
      while (!done && !condition()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return !done;
    };
    const auto log = [&] { return test::read_text(desktop_log_path(f.sb.data_dir())); };
    std::thread world([&] {
      if (!wait_for([&] { return fs::exists(armed); })) return;
      // Right after a cycle: the next one is a period away. The cycle's
      // probe follows its listing; the moment after it lets the cycle end,
      // which has proved the Hub and may clear a marker written before.
      const std::size_t listed = docker.count(kHubListing);
      const auto probes = [&] {
        const std::vector<test::HttpRequest> seen = hub.requests();
        return std::count_if(seen.begin(), seen.end(),
                             [](const test::HttpRequest& r) { return r.path == "/api/health/live"; });
      };
      const auto probed = probes();
      if (!wait_for([&] { return docker.count(kHubListing) > listed && probes() > probed; })) return;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (row.engine_gone) {
        docker.set_engine(engine, {{"down", true}});
        test::write_text(marker, "Timed out waiting for Hub to become healthy");
        hub.stop();
        std::this_thread::sleep_for(row.taken_after);
        other = std::make_unique<OtherUsersServer>(port);
        if (!wait_for([&] { return listens(port); })) return;
      } else {
        docker.answer(kHubListing, {{.hold_until = release.string()}}, {.before_earlier = true});
      }
      const std::size_t outcomes = hub_outcomes(hub).size();
      test::write_text(taken, "");
      if (!wait_for([&] { return other ? !other->told().empty() : hub_outcomes(hub).size() > outcomes; })) return;
      test::write_text(told, "");
    });
    const std::string origin = fmt::format("http://127.0.0.1:{}/", port);
    Harness h = f.run(
        {"--app", "--tray", "--wait", "tray_poll_period=10000", "--wait", "docker_probe_limit=5000"},
        {// 0-1: the Hub's page, the tray Connected.
         "wait-page:location.port === '" + std::to_string(port) + "' && document.title === 'Other'",
         "wait-tray:status:" + std::string(STATUS_CONNECTED) + ":0",
         // 2-5: the engine and the Hub's server gone, another user's program on the port, the
         // old page loaded again.
         "touch:" + path_arg(armed), "wait-file:" + path_arg(taken), "nav:" + origin, "wait-file:" + path_arg(told),
         // 6: the next cycle's verdict.
         "wait-tray:status:" + std::string(row.engine_gone ? STATUS_DISCONNECTED : STATUS_CONNECTED) + ":0",
         "touch:" + path_arg(release)},
        {{"DOCKER_HOST", engine}, {"QZ_HUB_DOCKER_HOST", engine}});
    done = true;
    world.join();
    const std::string text = log();
    EXPECT_TRUE(h.step(6).contains("tray")) << "the tray's verdict\n" << h.dump() << text;
    if (row.engine_gone) {
      ASSERT_NE(other, nullptr) << h.dump() << text;
      EXPECT_EQ(other->told(), "refused") << h.dump() << text;
      EXPECT_TRUE(fs::exists(marker)) << text;
      EXPECT_EQ(text.find("cleared the start-failed marker"), std::string::npos) << text;
    } else {
      EXPECT_EQ(hub_outcomes(hub), std::vector<std::string>({"logs-read", "logs-read"})) << h.dump() << text;
      EXPECT_EQ(text.find("goes back to the start page"), std::string::npos) << text;
    }
  }
}

// The Hub's page is on show, the tray Connected, and the poller's next
// cycle is far off. The Hub's container stops, its server goes away and
// another program serves on the API port; in that gap a page of the other
// program's loads in the window. Its document waits for a listing asked
// since its load began, which says no Hub container runs: it gets no
// native command, although the engine's answer from before the gap said
// the Hub published the port.
TEST(DesktopWindow, APageLoadedBeforeTheNextCycleIsJudgedByAListingAskedForIt) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  test::FakeDocker docker(f.sb.bin(), f.sb.root() / "fake-docker");
  const std::string engine = "unix:///fake/gap.sock";
  test::script_healthy_stack(docker, engine);
  docker.set_engine(engine, {{"images", {"postgres:14", "rabbitmq:4-alpine", "traefik:v3.6.12"}}});
  test::HttpServer hub;
  hub.set_handler(titled("Hub"));
  const int port = hub.port();
  test::write_text(f.sb.data_dir() / ".env.dev", fmt::format("API_PORT={}\n", port));
  docker.add_container(engine, "cloudflared", {{.status = "running"}}, fmt::format("127.0.0.1:{}->5002/tcp", port));
  publish_hub_port(docker, port);

  const fs::path gone = f.sb.root() / "gone", taken = f.sb.root() / "taken", told = f.sb.root() / "told";
  std::unique_ptr<test::HttpServer> other;
  std::atomic<bool> done{false};
  const auto wait_for = [&](const std::function<bool()>& condition) {
    while (!done && !condition()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !done;
  };
  std::size_t listed_in_gap = 0;
  std::thread world([&] {
    if (!wait_for([&] { return fs::exists(gone); })) return;
    docker.edit([](json& state) {
      for (json& c : state["engines"].begin()->at("containers"))
        if (c["name"] == "qz-hub") c["states"] = json::array({{{"status", "exited"}, {"exit_code", 0}}});
    });
    publish_hub_port(docker, 0);
    hub.stop();
    other = std::make_unique<test::HttpServer>(port);
    other->set_handler(reads_the_log());
    listed_in_gap = docker.count(kHubListing);
    test::write_text(taken, "");
    if (!wait_for([&] { return !told_outcome(*other).empty(); })) return;
    test::write_text(told, "");
  });
  const std::string origin = fmt::format("http://127.0.0.1:{}/", port);
  Harness h = f.run({"--app", "--tray", "--wait", "tray_poll_period=3600000"},
                    {"wait-page:location.port === '" + std::to_string(port) + "' && document.title === 'Hub'",
                     "wait-tray:status:" + std::string(STATUS_CONNECTED) + ":0", "touch:" + path_arg(gone),
                     "wait-file:" + path_arg(taken), "nav:" + origin, "wait-file:" + path_arg(told)},
                    {{"DOCKER_HOST", engine}, {"QZ_HUB_DOCKER_HOST", engine}});
  done = true;
  world.join();
  const std::string text = test::read_text(desktop_log_path(f.sb.data_dir()));
  ASSERT_NE(other, nullptr) << h.dump() << text;
  EXPECT_EQ(told_outcome(*other), "refused") << h.dump() << text;
  // No cycle of the poller ran in the gap: the page's own listing judged it.
  EXPECT_EQ(text.find("Hub connectivity changed"), std::string::npos) << text;
  EXPECT_GT(docker.count(kHubListing), listed_in_gap) << "the page's load asked the engine\n" << text;
}

// At launch the engine answers that no Hub container runs; then the Hub
// runs and its API answers every check while every listing of its
// container fails ("context deadline exceeded"). No cycle counts against
// the Hub: the watchdog neither restarts nor starts it (the launch's own
// auto-start runs as it always does).
TEST(DesktopWindow, AListingThatKeepsFailingAfterANotRunningAnswerRestartsNothing) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  test::FakeDocker docker(f.sb.bin(), f.sb.root() / "fake-docker");
  const std::string engine = "unix:///fake/not-running-then-failing.sock";
  test::script_healthy_stack(docker, engine);
  docker.set_engine(engine, {{"images", {"postgres:14", "rabbitmq:4-alpine", "traefik:v3.6.12"}}});
  test::HttpServer hub;
  hub.set_handler(titled("Hub"));
  const int port = hub.port();
  test::write_text(f.sb.data_dir() / ".env.dev", fmt::format("API_PORT={}\n", port));
  docker.add_container(engine, "cloudflared", {{.status = "running"}}, fmt::format("127.0.0.1:{}->5002/tcp", port));
  publish_hub_port(docker, port);
  // The first listing: no Hub container runs; every one after it fails.
  docker.answer(kHubListing,
                {{.stdout_text = ""},
                 {.stderr_text = "error during connect: Get \"http://docker/v1.47/containers/json\": context "
                                 "deadline exceeded\n",
                  .exit = 1}});
  const fs::path listed = f.sb.root() / "listed";
  std::atomic<bool> done{false};
  std::thread watch([&] {
    // The poller's and the hand-over's listings: at least a third of them
    // the poller's, so twice the cycles after which the watchdog restarts
    // a Hub whose container is up.
    while (!done && docker.count(kHubListing) < 3 * 2 * WATCHDOG_RESTART_THRESHOLD)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!done) test::write_text(listed, "");
  });
  Harness h =
      f.run({"--app", "--tray", "--wait", "tray_poll_period=500"}, {"wait-file:" + path_arg(listed), "tray-menu"},
            {{"DOCKER_HOST", engine}, {"QZ_HUB_DOCKER_HOST", engine}});
  done = true;
  watch.join();
  const std::string text = test::read_text(desktop_log_path(f.sb.data_dir()));
  EXPECT_EQ(docker.count({"restart"}), 0u) << text;
  EXPECT_EQ(text.find("tray.watchdog"), std::string::npos) << text;
}

// Linux without Docker: the Docker view says what the start accepts (Docker
// Engine with its Compose plugin 2.33 or later) and where to get it when the
// distribution's own packages are older; it offers no command, since the
// distribution's Docker packages may hold a Compose the start refuses, and
// no Install Docker button.
TEST(DesktopWindow, WithoutDockerTheStartPageSaysWhatTheStartAcceptsAndWhereToGetIt) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  // Nothing but the stand-ins on PATH, and the fixed folders moved away
  // from the clients this machine has.
  const std::string view = R"JS(
const text = (id) => document.getElementById(id).textContent;
while (text('title') !== "Docker isn't installed") await new Promise((r) => setTimeout(r, 50));
return [text('title'), text('status'), document.querySelector('#rows .rows-note').textContent,
        document.getElementById('command').hidden, document.getElementById('install-docker').hidden];
)JS";
  Harness h = f.run({"--app"}, {"eval:" + view},
                    {{"PATH", f.sb.bin().string()},
                     {"QZ_TEST_DOCKER_INSTALL_DIRS", (f.sb.root() / "no-docker").string()},
                     {"DOCKER_HOST", std::nullopt},
                     {"QZ_HUB_DOCKER_HOST", std::nullopt}});
  EXPECT_EQ(h.step(0)["value"],
            json({"Docker isn't installed",
                  "Quorvel Hub needs Docker Engine with its Compose plugin 2.33 or later. Install them and Quorvel "
                  "Hub will carry on from here.",
                  "Where your distribution's own packages are older (as on Debian 12 and current Ubuntu LTS "
                  "releases), install Docker Engine and its Compose plugin from Docker's own packages for your "
                  "distribution, as Docker's install guide for it describes. Then start Docker with: sudo "
                  "systemctl start docker",
                  true, true}))
      << h.dump();
}

// What crosses the bridge keeps its members in the order its writer gave
// them: the application's records as their commands write them, events as
// they were emitted, and the page's arguments as its script wrote them.
TEST(DesktopWindow, AnswersEventsAndArgumentsKeepTheirMembersOrder) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  f.sb.add_program("docker", "#!/bin/sh\necho 'Cannot connect to the Docker daemon' >&2\nexit 1\n");
  const std::string keys = R"JS(
const invoke = (cmd, args) => quorvelBridge.invoke(cmd, args);
const progress = await invoke('get_startup_progress_command');
const access = await invoke('check_docker_access_command');
await invoke('harness_echo', { zeta: 1, alpha: [2, { y: 1, x: 2 }], mid: null });
window.heard = [];
await quorvelBridge.listen('ordered', (e) => heard.push(e.payload));
await invoke('plugin:event|emit', { event: 'ordered', payload: { zeta: 1, alpha: 2 } });
return { progress: Object.keys(progress), service: Object.keys(progress.services[0]),
         progress_access: Object.keys(progress.docker_access), access: Object.keys(access) };
)JS";
  // The page's emit arrives first; the application's emit is the second.
  const std::string heard =
      "while (heard.length < 2) await new Promise((r) => setTimeout(r, 20));"
      "return heard.map((p) => Object.keys(p).concat(Object.keys(p.mid || {})));";
  Harness h = f.run({"--admit", kOrigin, "--native-commands"},
                    {"eval:" + keys, R"(emit:ordered:{"zeta":1,"mid":{"b":1,"a":2},"alpha":3})", "eval:" + heard});
  const json got = h.step(0);
  ASSERT_EQ(got.value("ok", false), true) << h.dump();
  const json want = {{"progress",
                      {"services", "progress_pct", "image_pulled", "image_total", "image_pull_pct", "all_ready",
                       "start_in_progress", "user_stopped", "user_stopped_at_ms", "start_error", "start_failed_at_ms",
                       "docker_access", "hub_api_live", "docker_engine"}},
                     {"service", {"label", "container", "state", "optional", "detail", "starting_secs"}},
                     {"progress_access", {"state", "detail"}},
                     {"access", {"state", "detail"}}};
  EXPECT_EQ(got["value"], want) << h.dump();
  EXPECT_EQ(h.step(2)["value"], json({{"zeta", "alpha"}, {"zeta", "mid", "alpha", "b", "a"}})) << h.dump();
  std::vector<json> echoed;
  for (const json& line : h.with("dispatch"))
    if (line["dispatch"] == "harness_echo") echoed.push_back(line["args_text"]);
  EXPECT_EQ(echoed, std::vector<json>{R"({"zeta":1,"alpha":[2,{"y":1,"x":2}],"mid":null})"}) << h.dump();
}

// A first launch whose registry refuses the image the data folder's
// permission repair runs (a network that cannot be reached is only passing,
// and is kept as no failure). The application's own setup, start page and
// commands: the window opens and its start page shows the reason as a
// failed start.
TEST(DesktopWindow, AFailedDataFolderPreparationShowsAsAFailedStart) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  test::FakeDocker docker(f.sb.bin(), f.sb.root() / "fake-docker");
  const std::string engine = "unix:///fake/refused.sock";
  docker.add_engine(engine);
  const std::string refused =
      "Unable to find image 'alpine:3.20' locally\ndocker: Error response from daemon: "
      "pull access denied for alpine, repository does not exist or may require 'docker login': denied: "
      "requested access to the resource is denied.";
  docker.answer_prefix({"run", "--rm"}, {{.stderr_text = refused + "\n", .exit = 125}});
  const std::string view = R"JS(
const text = (id) => document.getElementById(id).textContent;
while (text('title') !== "Quorvel Hub couldn't start") await new Promise((r) => setTimeout(r, 50));
return [text('title'), text('panel-error'), document.getElementById('panel-error').hidden,
        document.getElementById('try-again').hidden];
)JS";
  Harness h = f.run({"--app"}, {"eval:" + view}, {{"DOCKER_HOST", engine}, {"QZ_HUB_DOCKER_HOST", engine}});
  const std::string reason =
      "Docker permission repair failed for " + (f.sb.data_dir() / "state").string() + ": " + refused;
  EXPECT_EQ(test::read_text(f.sb.data_dir() / ".start-failed"), reason);
  EXPECT_EQ(h.step(0)["value"], json({"Quorvel Hub couldn't start", reason, false, false})) << h.dump();
}

// An engine without the Compose plugin (Debian 12's own "docker.io"): the
// start page's failed start names what the start needs and where to get it,
// not the database that the first compose call would have blamed.
TEST(DesktopWindow, AnEngineWithoutComposeShowsWhatTheStartNeedsNotTheDatabase) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  test::FakeDocker docker(f.sb.bin(), f.sb.root() / "fake-docker");
  const std::string engine = "unix:///fake/no-compose.sock";
  test::script_healthy_stack(docker, engine);
  docker.set_compose_version(std::nullopt);
  // Started by the launch or, when it decides not to, by the page's button.
  const std::string view = R"JS(
const text = (id) => document.getElementById(id).textContent;
let clicked = false;
while (text('title') !== "Quorvel Hub couldn't start") {
  const start = document.getElementById('start-hub');
  if (!clicked && !start.hidden && !document.getElementById('actions').hidden) { clicked = true; start.click(); }
  await new Promise((r) => setTimeout(r, 50));
}
return [text('title'), text('panel-error'), document.getElementById('try-again').hidden];
)JS";
  Harness h = f.run({"--app"}, {"eval:" + view}, {{"DOCKER_HOST", engine}, {"QZ_HUB_DOCKER_HOST", engine}});
  const std::string reason =
      "Quorvel Hub needs Docker Engine with its Compose plugin 2.33 or later, and `docker compose` does not run on "
      "this computer (docker: 'compose' is not a docker command.). Where your distribution's own packages are older "
      "(as on Debian 12 and current Ubuntu LTS releases), install Docker Engine and its Compose plugin from Docker's "
      "own packages for your distribution, as Docker's install guide for it describes. Then start the Hub again.";
  EXPECT_EQ(h.step(0)["value"], json({"Quorvel Hub couldn't start", reason, false})) << h.dump();
  EXPECT_EQ(test::read_text(f.sb.data_dir() / ".start-failed"), reason);
}

// Another data folder's stack runs on the engine this user's launch finds
// (two users of one computer share it). The launch starts nothing, and the
// window goes from checking straight to the failed view with the start's
// refusal, naming that folder: never a progress view of a start that is not
// happening, nor that stack's services as this user's. Nothing is kept in
// .start-failed and no compose call is made.
TEST(DesktopWindow, ALaunchBesideAnotherDataFoldersStackShowsTheRefusalAtOnce) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  test::FakeDocker docker(f.sb.bin(), f.sb.root() / "fake-docker");
  const std::string engine = "unix:///fake/another-folder.sock";
  const std::string other = "/home/someone-else/.local/share/quorvel-hub";
  test::script_healthy_stack(docker, engine);
  docker.add_container(engine, "traefik", {{.status = "running"}});
  docker.edit([&](nlohmann::json& state) {
    for (nlohmann::json& c : state["engines"][engine]["containers"])
      c["labels"]["com.docker.compose.project.working_dir"] = other;
  });
  const std::string view = R"JS(
const text = (id) => document.getElementById(id).textContent;
const seen = [];
while (true) {
  const title = text('title');
  if (seen[seen.length - 1] !== title) seen.push(title);
  if (title === "Quorvel Hub couldn't start") break;
  await new Promise((r) => setTimeout(r, 20));
}
return [seen, text('panel-error')];
)JS";
  Harness h = f.run({"--app"}, {"eval:" + view}, {{"DOCKER_HOST", engine}, {"QZ_HUB_DOCKER_HOST", engine}});
  const json value = h.step(0)["value"];
  EXPECT_EQ(value[0], json({"Checking Quorvel Hub", "Quorvel Hub couldn't start"})) << h.dump();
  EXPECT_NE(value[1].get<std::string>().find("(" + other + ")"), std::string::npos) << h.dump();
  EXPECT_FALSE(fs::exists(f.sb.data_dir() / ".start-failed"));
  EXPECT_EQ(docker.count({"compose"}) - docker.count({"compose", "version"}), 0u);
}

// A first launch whose data folder preparation waits on Docker: the window
// paints its start page and follows a drag of its title bar meanwhile, and
// the page's native calls are answered once setup has returned.
TEST(DesktopWindow, TheWindowPaintsAndMovesWhileTheDataFolderIsPrepared) {
  REQUIRE_DISPLAY();
  QZ_REQUIRE_REAL(window_manager_present(), "openbox and xdotool are needed");
  WindowFixture f;
  test::FakeDocker docker(f.sb.bin(), f.sb.root() / "fake-docker");
  const std::string engine = "unix:///fake/slow.sock";
  // The preparation's `docker info` waits until the test lets it go, then
  // finds no engine.
  const fs::path released = f.sb.root() / "released";
  docker.answer({"info"}, {{.stderr_text = "Cannot connect to the Docker daemon at " + engine +
                                           ". Is the docker daemon running?\n",
                            .exit = 1,
                            .hold_until = released.string()}});
  const std::string window = "search --name '^Quorvel Hub$' ";
  Harness h = f.run({"--app"},
                    {// 0-1: the preparation waits; a native call of the page is sent.
                     "wait-file:" + path_arg(docker.dir() / "calls.jsonl") + ":\"argv\":[\"info\"]",
                     "eval:window.early = 'waiting'; quorvelBridge.invoke('get_hub_api_url_command').then((v) => { "
                     "window.early = v; }, (e) => { window.early = 'rejected: ' + e; }); return 0;",
                     // 2-7: the first frame, and a drag of the title bar.
                     "wait-painted", "state", "xdo:" + window + "mousemove --window %1 300 20 mousedown 1", "wait-move",
                     "xdo:mouseup 1", "state",
                     // 8-10: the call waits until the preparation returned.
                     "eval:return window.early;", "touch:" + path_arg(released),
                     "eval:while (window.early === 'waiting') await new Promise((r) => setTimeout(r, 50)); return "
                     "window.early;"},
                    {{"DOCKER_HOST", engine}, {"QZ_HUB_DOCKER_HOST", engine}});
  EXPECT_EQ(h.step(2)["painted"], true) << h.dump();
  EXPECT_NE(h.step(7)["x"], h.step(3)["x"]) << "the drag moved the window\n" << h.dump();
  EXPECT_EQ(h.step(8)["value"], "waiting") << "answered before setup returned\n" << h.dump();
  // The Hub's address from the prepared environment file.
  EXPECT_EQ(h.step(10)["value"], fmt::format("http://127.0.0.1:{}", read_api_port(f.sb.data_dir() / ".env.dev")))
      << h.dump();
  EXPECT_NE(test::read_text(desktop_log_path(f.sb.data_dir())).find("Desktop setup completed."), std::string::npos);
}

TEST(DesktopWindow, InvokeAnswersAdmittedCallsAndRejectsWithTheErrorText) {
  REQUIRE_DISPLAY();
  struct Row {
    const char* why;
    bool admitted;
    const char* call;
    json expected;  // the harness's {ok, value} or {ok, type, error}
  };
  const json rejected_text = {{"ok", false}, {"type", "string"}};
  auto rejects = [&](const std::string& text) {
    json e = rejected_text;
    e["error"] = text;
    return e;
  };
  const Row rows[] = {
      {"app name", true, "'plugin:app|name'", {{"ok", true}, {"value", "Quorvel Hub"}}},
      {"app version", true, "'plugin:app|version'", {{"ok", true}, {"value", "0.3.9"}}},
      {"app identifier", true, "'plugin:app|identifier'", {{"ok", true}, {"value", "zorvane.app.hub"}}},
      {"dispatched result", true, "'get_answer', { x: 1 }", {{"ok", true}, {"value", {{"answer", 42}}}}},
      {"dispatched error", true, "'fail_plain'", rejects("it broke")},
      {"not in the dispatcher", true, "'no_such_command'", rejects("Command no_such_command not found")},
      {"shell module, unknown command", true, "'plugin:window|frobnicate', { label: 'main' }",
       rejects("Command plugin:window|frobnicate not supported")},
      {"refused page", false, "'plugin:app|version'", rejects("Command plugin:app|version not allowed by ACL")},
      {"refused page, dispatcher command", false, "'get_answer'", rejects("Command get_answer not allowed by ACL")},
  };
  for (const bool admitted : {true, false}) {
    WindowFixture f;
    std::vector<std::string> steps;
    std::vector<const Row*> used;
    for (const Row& row : rows)
      if (row.admitted == admitted) {
        steps.push_back(std::string("eval:return await quorvelBridge.invoke(") + row.call + ");");
        used.push_back(&row);
      }
    Harness h = f.run(admitted ? std::vector<std::string>{"--admit", kOrigin} : std::vector<std::string>{}, steps);
    for (std::size_t i = 0; i < used.size(); ++i) {
      json got = h.step(static_cast<int>(i));
      got.erase("step");
      EXPECT_EQ(got, used[i]->expected) << used[i]->why;
    }
    for (const json& line : h.with("admit")) {
      EXPECT_EQ(line["label"], "main");
      EXPECT_EQ(line["url"], kOrigin + "index.html");
    }
    if (!admitted) {
      EXPECT_TRUE(h.with("dispatch").empty()) << "a refused call reached the dispatcher\n" << h.dump();
    }
  }
}

// The application's commands wait until it is ready; the window's own
// commands (a move, a close, the title bar's state) and the application's
// information are answered at once.
TEST(DesktopWindow, CallsWaitUntilTheApplicationIsReady) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  Harness h = f.run({"--admit", kOrigin, "--hold"},
                    {"eval:window.done = false; window.p = quorvelBridge.invoke('get_answer').then((v) => { "
                     "window.done = true; return v; }); return 0;",
                     "eval:return [await quorvelBridge.invoke('plugin:window|is_maximized', { label: 'main' }), "
                     "await quorvelBridge.invoke('plugin:app|version'), window.done];",
                     "ready", "eval:return await window.p;"});
  EXPECT_EQ(h.step(1)["value"], json::parse(R"([false, "0.3.9", false])")) << h.dump();
  EXPECT_EQ(h.step(3)["value"], json::parse(R"({"answer": 42})")) << h.dump();
  // The application's command was not even admitted before the application
  // said it was ready.
  int ready_at = -1, first_admit = -1;
  for (int i = 0; i < static_cast<int>(h.lines.size()); ++i) {
    if (h.lines[i].contains("ready") && ready_at < 0) ready_at = i;
    if (h.lines[i].value("admit", "") == "get_answer" && first_admit < 0) first_admit = i;
  }
  EXPECT_GT(first_admit, ready_at) << h.dump();
}

TEST(DesktopWindow, ACallSentWhileNavigatingIsJudgedByTheCommittedPage) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  // The admitted page's document is held back, so the navigation to it stays
  // provisional while the refused page, still shown, calls.
  Harness h = f.run({"--admit", kOrigin + "index.html", "--start", kOrigin + "refused.html"},
                    {"load:" + kOrigin + "index.html?slow", "wait-slow",
                     "eval:return await quorvelBridge.invoke('plugin:app|version');", "release",
                     "eval:return [document.title, await quorvelBridge.invoke('plugin:app|version')];"});
  EXPECT_EQ(h.step(2)["error"], "Command plugin:app|version not allowed by ACL") << h.dump();
  EXPECT_EQ(h.step(4)["value"], json::parse(R"(["fixture", "0.3.9"])")) << h.dump();
  const std::vector<json> admits = h.with("admit");
  ASSERT_EQ(admits.size(), 2u) << h.dump();
  EXPECT_EQ(admits[0]["url"], kOrigin + "refused.html");
  EXPECT_EQ(admits[1]["url"], kOrigin + "index.html?slow");
}

TEST(DesktopWindow, AFrameOfAnotherOriginHasNoBridge) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  Harness h = f.run({"--admit", kOrigin, "--start", kOrigin + "frame.html"},
                    {"eval:return [typeof quorvelBridge, quorvelOs.os_type, await window.frameSays];"});
  EXPECT_EQ(h.step(0)["value"], json::parse(R"(["object", "linux", "undefined,undefined,undefined"])")) << h.dump();
}

TEST(DesktopWindow, EventsReachOnlyDocumentsThatListen) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  // `raw` sees every event the shell hands to the document, listened to or
  // not.
  const std::string watch =
      "window.got = []; window.raw = 0; document.addEventListener('quorvel-bridge:event', () => raw++); ";
  Harness h = f.run({"--admit", kOrigin},
                    {"eval:" + watch +
                         "window.idA = await quorvelBridge.listen('a', (e) => got.push(e.payload)); "
                         "await quorvelBridge.listen('c', () => {}); return 0;",
                     "emit:a:{\"n\":1}", "emit:b:{\"n\":2}", "eval:return [got, raw];",
                     "eval:await quorvelBridge.unlisten('a', window.idA); return 0;", "emit:a:{\"n\":3}",
                     "eval:return [got, raw];", "nav:" + kOrigin + "index.html?second", "eval:" + watch + "return 0;",
                     "emit:c:{\"n\":4}", "emit:a:{\"n\":5}", "eval:return [got, raw];"});
  EXPECT_EQ(h.step(3)["value"], json::parse(R"([[{"n": 1}], 1])")) << "only the subscribed event arrives";
  EXPECT_EQ(h.step(6)["value"], json::parse(R"([[{"n": 1}], 1])")) << "nothing after unlisten";
  EXPECT_EQ(h.step(11)["value"], json::parse(R"([[], 0])")) << "a new document inherits no subscription";
}

TEST(DesktopWindow, ASecondLaunchHandsItsArgumentsToTheFirstAndExitsZero) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  const std::string id = "zorvane.app.hub.window-test-" + std::to_string(::getpid());
  const fs::path up = f.sb.root() / "first-is-up";
  Harness first;
  std::thread running([&] {
    first = f.run({"--single-instance", id}, {"touch:" + path_arg(up), "wait-launch", "state"});
  });
  ASSERT_TRUE(test::eventually([&] { return fs::exists(up); })) << "the first window never came up";
  // Quotes, spaces and `$(…)` must arrive as they were given.
  const std::vector<std::string> extra = {"--", "open", "it's \"$(touch nope)\" here"};
  std::vector<std::string> args = {
      "--module",         QZ_SHELL_MODULE,     "--data", path_arg(f.sb.root() / "app-support"), "--assets",
      path_arg(f.assets), "--single-instance", id};
  args.insert(args.end(), extra.begin(), extra.end());
  auto second = run_process(QZ_SHELL_HARNESS, args, {.time_limit = Millis{120000}});
  running.join();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->exit_code, 0) << second->stderr_text();
  EXPECT_EQ(second->stdout_text(), "") << "the second launch made no window";
  const std::vector<json> handed = first.with("second_launch");
  ASSERT_EQ(handed.size(), 1u) << first.dump();
  const auto got = handed[0]["second_launch"].get<std::vector<std::string>>();
  ASSERT_GE(got.size(), extra.size()) << first.dump();
  EXPECT_EQ(std::vector<std::string>(got.end() - 3, got.end()), extra);
  EXPECT_EQ(handed[0]["cwd"], fs::current_path().string());
  EXPECT_TRUE(first.step(2)["visible"].get<bool>()) << first.dump();
  EXPECT_FALSE(fs::exists(fs::current_path() / "nope"));
}

// A pairing link handed over by a later launch reaches the page that listens
// for it, as its code.
TEST(DesktopWindow, APairingLinkOfASecondLaunchReachesThePage) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  const std::string id = "zorvane.app.hub.link-test-" + std::to_string(::getpid());
  const fs::path up = f.sb.root() / "first-is-up";
  Harness first;
  std::thread running([&] {
    first = f.run({"--admit", kOrigin, "--single-instance", id, "--deep-links"},
                  {"eval:window.pairs = []; await quorvelBridge.listen('deep-link-pair', (e) => "
                   "pairs.push(e.payload)); return 0;",
                   "touch:" + path_arg(up), "wait-launch",
                   "eval:while (pairs.length === 0) await new Promise((r) => setTimeout(r, 20)); return pairs;"});
  });
  ASSERT_TRUE(test::eventually([&] { return fs::exists(up); })) << "the first window never came up";
  auto second = run_process(QZ_SHELL_HARNESS,
                            {"--module", QZ_SHELL_MODULE, "--data", path_arg(f.sb.root() / "app-support"), "--assets",
                             path_arg(f.assets), "--single-instance", id, "--", "qzhub://pair?code=ab12cd"},
                            {.time_limit = Millis{120000}});
  running.join();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->exit_code, 0) << second->stderr_text();
  EXPECT_EQ(first.step(3)["value"], json::array({"AB12CD"})) << first.dump();
}

TEST(DesktopWindow, PagesUseTheStoresInsideTheApplicationsFolderOnly) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  const std::string invoke = "const call = (k, a) => quorvelBridge.invoke('plugin:store|' + k, a); ";
  Harness h = f.run({"--admit", kOrigin},
                    {"eval:" + invoke +
                         "const rid = await call('load', { path: 'prefs/ui.json' }); "
                         "await call('set', { rid, key: 'theme', value: { dark: true } }); "
                         "await call('set', { rid, key: 'gone', value: 1 }); "
                         "const deleted = await call('delete', { rid, key: 'gone' }); "
                         "await call('save', { rid }); "
                         "return [await call('get', { rid, key: 'theme' }), await call('get', { rid, key: 'gone' }), "
                         "deleted, await call('keys', { rid })];",
                     "eval:try { await quorvelBridge.invoke('plugin:store|load', { path: '../outside.json' }); "
                     "return 'opened'; } catch (e) { return e; }",
                     "eval:try { await quorvelBridge.invoke('plugin:store|load', { path: '/tmp/abs.json' }); "
                     "return 'opened'; } catch (e) { return e; }"});
  EXPECT_EQ(h.step(0)["value"], json::parse(R"([[{"dark": true}, true], [null, false], true, ["theme"]])")) << h.dump();
  EXPECT_EQ(h.step(1)["value"], "Not allowed to use store path ../outside.json");
  EXPECT_EQ(h.step(2)["value"], "Not allowed to use store path /tmp/abs.json");
  const fs::path file = f.sb.root() / "app-support" / "zorvane.app.hub" / "prefs" / "ui.json";
  ASSERT_TRUE(fs::exists(file)) << h.dump();
  EXPECT_EQ(json::parse(test::read_text(file)), json::parse(R"({"theme": {"dark": true}})"));
  EXPECT_FALSE(fs::exists(f.sb.root() / "app-support" / "outside.json"));
}

TEST(DesktopWindow, PagesOpenWebAddressesThroughXdgOpenAndNoPaths) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  const fs::path bin = f.sb.root() / "bin";
  const fs::path log = f.sb.root() / "opened";
  // Records its arguments, one NUL after each.
  test::write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\0' \"$@\" >> \"" + log.string() + "\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path_now = std::getenv("PATH");
  const std::string hostile = "https://example.com/a?q='x'\"$(touch " + (f.sb.root() / "pwned").string() + ")`id`";
  struct Row {
    std::string call;
    json expected;  // what the page's call resolves or rejects with
  };
  const Row rows[] = {
      {"'plugin:opener|open_url', { url: " + json(hostile).dump() + " }", nullptr},
      {"'plugin:opener|open_url', { url: 'file:///etc/passwd' }", "Not allowed to open url file:///etc/passwd"},
      {"'plugin:opener|open_path', { path: '/etc' }", "Not allowed to open path /etc"},
      {"'plugin:opener|reveal_item_in_dir', { path: '/etc/passwd' }", "Not allowed to open path /etc/passwd"},
      {"'plugin:notification|is_permission_granted'", true},
  };
  std::vector<std::string> steps;
  for (const Row& row : rows)
    steps.push_back("eval:try { return await quorvelBridge.invoke(" + row.call + "); } catch (e) { return e; }");
  Harness h = f.run({"--admit", kOrigin}, steps,
                    {{"PATH", bin.string() + ":" + (path_now != nullptr ? path_now : "/usr/bin:/bin")}});
  for (std::size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(h.step(static_cast<int>(i))["value"], rows[i].expected) << rows[i].call << "\n" << h.dump();
  ASSERT_TRUE(fs::exists(log)) << h.dump();
  EXPECT_EQ(test::read_text(log), hostile + std::string(1, '\0')) << "exactly one argument, as given";
  EXPECT_FALSE(fs::exists(f.sb.root() / "pwned"));
}

// A page's openings with an xdg-open that stays with the browser are
// answered once it runs, and hold none of the threads that answer the
// page's other calls: with the opener's wait longer than the test, and
// twice as many openings as there are such threads, every opening and a
// call made after them are answered while every xdg-open still runs.
TEST(DesktopWindow, PagesOpeningsThatStayHoldNoWorker) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  const fs::path bin = f.sb.root() / "bin";
  const fs::path release = f.sb.root() / "release";
  test::write_text(bin / "xdg-open", "#!/bin/sh\nwhile [ ! -e '" + release.string() + "' ]; do sleep 0.2; done\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // They run in sessions of their own: released however the test ends.
  struct Release {
    fs::path file;
    ~Release() { test::write_text(file, ""); }
  } released{release};
  const char* path_now = std::getenv("PATH");
  const std::string calls = R"JS(
const openings = [];
for (let n = 0; n < 8; ++n)
  openings.push(quorvelBridge.invoke('plugin:opener|open_url', { url: 'https://example.com/' + n }).catch((e) => e));
const other = await quorvelBridge.invoke('plugin:notification|is_permission_granted');
return { other, openings: await Promise.all(openings) };
)JS";
  Harness h = f.run({"--admit", kOrigin, "--opener-wait", "3600000"}, {"eval:" + calls},
                    {{"PATH", bin.string() + ":" + (path_now != nullptr ? path_now : "/usr/bin:/bin")}});
  EXPECT_EQ(h.step(0)["value"], json({{"other", true}, {"openings", std::vector<std::nullptr_t>(8, nullptr)}}))
      << h.dump();
}

TEST(DesktopWindow, OutsideAddressesOpenInTheBrowserAndTheWindowStays) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  const fs::path bin = f.sb.root() / "bin";
  const fs::path log = f.sb.root() / "opened";
  test::write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + log.string() + "\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path_now = std::getenv("PATH");
  Harness h = f.run({"--admit", kOrigin},
                    {"eval:location.href = 'https://example.com/docs?a=1'; return 0;",
                     "eval:await new Promise((r) => setTimeout(r, 300)); return location.href;"},
                    {{"PATH", bin.string() + ":" + (path_now != nullptr ? path_now : "/usr/bin:/bin")}});
  EXPECT_EQ(h.step(1)["value"], kOrigin + "index.html") << h.dump();
  EXPECT_TRUE(test::eventually([&] { return test::read_text(log) == "https://example.com/docs?a=1\n"; }))
      << test::read_text(log);
}

// A PATH whose first folder is `bin`, for the harness's stand-ins.
std::string path_with(const fs::path& bin) {
  const char* path_now = std::getenv("PATH");
  return bin.string() + ":" + (path_now != nullptr ? path_now : "/usr/bin:/bin");
}

// Where no desktop takes an address over, xdg-open runs the browser itself
// and keeps running. Meanwhile the page's native calls are answered and its
// timers run. The stand-in here keeps running until the page has been
// answered (the test releases it only then), and then fails: the window's
// log tells of that failure, which the opening can only have seen because it
// was still waiting for the stand-in when the page was answered (an opening
// waits a few seconds for xdg-open, then leaves it running). A window held
// while it waits would answer the page only after that wait, and log
// nothing. The address reaches the log without its query.
TEST(DesktopWindow, OpeningTheBrowserNeverHoldsTheWindow) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  test::HttpServer outside;  // another port of the loopback address: refused
  const fs::path bin = f.sb.root() / "bin", opened = f.sb.root() / "opened", release = f.sb.root() / "release";
  // At most two minutes, so that it never outlives a failed test by long.
  test::write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() +
                                         "'\nn=0\nwhile [ ! -e '" + release.string() +
                                         "' ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n + 1)); done\nexit 3\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string away = outside.origin() + "/away";
  const std::string logged = "desktop.opener: Could not open " + away + " in the browser: xdg-open could not open " +
                             away + " (exit status 3)";
  Harness h = f.run(
      {"--admit", kOrigin},
      {"eval:window.ticks = 0; location.href = '" + away + "?token=s3cret'; return 0;", "wait-file:" + opened.string(),
       // Native calls and timers in turn, while the stand-in
       // provably runs: it waits for the next step.
       "eval:const answers = []; for (let i = 0; i < 3; ++i) { answers.push(await "
       "quorvelBridge.invoke('get_answer')); await new Promise((r) => setTimeout(() => { ++ticks; r(); "
       "}, 1)); } return { answers, ticks };",
       "touch:" + release.string(), "wait-file:" + desktop_log_path(f.sb.data_dir()).string() + ":" + logged,
       "eval:return location.href;"},
      {{"PATH", path_with(bin)}});
  const json answer = {{"answer", 42}};
  EXPECT_EQ(h.step(2)["value"], json({{"answers", {answer, answer, answer}}, {"ticks", 3}})) << h.dump();
  EXPECT_EQ(h.step(5)["value"], kOrigin + "index.html") << "the window stays\n" << h.dump();
  EXPECT_EQ(test::read_text(opened), away + "?token=s3cret\n");
  const std::vector<std::string> log = test::log_entries(f.sb.data_dir());
  EXPECT_EQ(std::count(log.begin(), log.end(), logged), 1) << test::read_text(desktop_log_path(f.sb.data_dir()));
  EXPECT_EQ(test::read_text(desktop_log_path(f.sb.data_dir())).find("s3cret"), std::string::npos);
}

// Without xdg-open the address goes nowhere, and the log says so.
TEST(DesktopWindow, AnOpeningWithoutXdgOpenIsLogged) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  test::HttpServer outside;
  const fs::path empty = f.sb.root() / "empty";
  fs::create_directories(empty);
  const std::string away = outside.origin() + "/away";
  const std::string logged = "desktop.opener: Could not open " + away +
                             " in the browser: cannot run xdg-open to open " + away +
                             ": No such file or directory (os error 2)";
  Harness h = f.run({"--admit", kOrigin},
                    {"eval:location.href = '" + away + "'; return 0;",
                     "wait-file:" + desktop_log_path(f.sb.data_dir()).string() + ":" + logged,
                     "eval:return await quorvelBridge.invoke('get_answer');"},
                    {{"PATH", empty.string()}});
  EXPECT_EQ(h.step(2)["value"], json({{"answer", 42}})) << h.dump();
  const std::vector<std::string> log = test::log_entries(f.sb.data_dir());
  EXPECT_EQ(std::count(log.begin(), log.end(), logged), 1) << test::read_text(desktop_log_path(f.sb.data_dir()));
}

// The page's processes killed as the kernel's out-of-memory killer kills
// them, on the start page and on the Hub's page: the window loads the
// address it showed again, in full, and the page answers native calls
// again. The log says why, with the address cut to what carries no token.
TEST(DesktopWindow, APageWhoseProcessWasKilledLoadsAgainAndAnswers) {
  REQUIRE_DISPLAY();
  for (const bool on_hub : {false, true}) {
    SCOPED_TRACE(on_hub ? "the Hub's page" : "the start page");
    WindowFixture f;
    test::HttpServer hub;
    hub.set_handler([](const test::HttpRequest&) -> std::optional<test::HttpAnswer> {
      return test::HttpAnswer{200, "<!doctype html><title>hub</title>", {"Content-Type: text/html"}};
    });
    test::write_text(default_env_path(), fmt::format("API_PORT={}\n", hub.port()));
    const std::string shown = on_hub ? hub.origin() + "/hub/apps?token=s3cret" : kOrigin + "index.html";
    const std::string logged =
        "desktop.window: The page's process ended (it crashed or was killed) while the window "
        "showed " +
        (on_hub ? hub.origin() + "/hub/apps" : kOrigin + "index.html") + "; the page loads again now.";
    const std::string call = "eval:return [await quorvelBridge.invoke('get_answer'), location.href];";
    std::vector<std::string> steps = {call, "kill-page", call};
    if (on_hub) steps.insert(steps.begin(), "nav:" + shown);
    Harness h = f.run({"--admit", kOrigin, "--admit", hub.origin() + "/"}, steps);
    const int first = on_hub ? 1 : 0;
    const json answered = json::array({{{"answer", 42}}, shown});
    EXPECT_EQ(h.step(first)["value"], answered) << h.dump();
    ASSERT_FALSE(h.with("killed_pages").empty()) << h.dump();
    EXPECT_GE(h.with("killed_pages").front()["killed_pages"], 1) << h.dump();
    EXPECT_EQ(h.step(first + 1)["navigated"], shown) << h.dump();
    EXPECT_EQ(h.step(first + 2)["value"], answered) << "the page answers again\n" << h.dump();
    const std::vector<std::string> log = test::log_entries(f.sb.data_dir());
    EXPECT_EQ(std::count(log.begin(), log.end(), logged), 1) << test::read_text(desktop_log_path(f.sb.data_dir()));
  }
}

// The addresses the application's rule handed to the browser, in order.
std::vector<std::string> opened_outside(const Harness& h) {
  std::vector<std::string> urls;
  for (const json& line : h.with("opened_outside")) urls.push_back(line["opened_outside"]);
  return urls;
}

TEST(DesktopWindow, NewWindowRequestsFollowTheRuleAndReachTheBrowserOnce) {
  REQUIRE_DISPLAY();
  QZ_REQUIRE_REAL(window_manager_present(), "openbox and xdotool are needed");
  WindowFixture f;
  test::HttpServer outside;  // a refused address that answers
  const std::string box = "position: fixed; left: 0; width: 400px; height: 100px; display: block; top: ";
  test::write_text(f.assets / "links.html",
                   page("links", "<a target=\"_blank\" href=\"https://example.net/guide\" style=\"" + box +
                                     "100px\">guide</a><button onclick=\"window.open('https://example.net/opened')\" "
                                     "style=\"" +
                                     box + "300px\">open</button><a target=\"_blank\" href=\"" + kOrigin +
                                     "index.html\" style=\"" + box + "500px\">home</a>"));
  const std::string click = "xdo:search --name '^Quorvel Hub$' mousemove --window %1 200 ";
  Harness h =
      f.run({"--app-navigation", "--start", kOrigin + "links.html"},
            {click + "150 click 1", "wait-opened:1", click + "350 click 1", "wait-opened:2",
             // The window's own navigation after them: a second opening
             // of either would have come before it.
             "eval:location.href = '" + outside.origin() + "/next'; return 0;", "wait-opened:3", click + "550 click 1",
             "wait-page:location.pathname === '/index.html'", "eval:return [document.title, location.href];"});
  EXPECT_EQ(opened_outside(h), (std::vector<std::string>{"https://example.net/guide", "https://example.net/opened",
                                                         outside.origin() + "/next"}))
      << h.dump();
  for (const json& line : h.with("opened_outside")) EXPECT_EQ(line["opened"], true) << line;
  EXPECT_EQ(h.step(8)["value"], json::array({"fixture", kOrigin + "index.html"})) << "admitted, it loads in the window";
}

TEST(DesktopWindow, FramesOfOutsideAddressesLoadAsTheyAreAndOpenNothing) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  test::HttpServer hub, outside;
  // The Hub's page holds a frame of an address the rule refuses.
  test::write_text(default_env_path(), fmt::format("API_PORT={}\n", hub.port()));
  // The address by value: `outside` goes before this server stops.
  hub.set_handler([frame = outside.origin() + "/embed"](const test::HttpRequest&) -> std::optional<test::HttpAnswer> {
    return test::HttpAnswer{200,
                            "<!doctype html><title>hub</title><script>window.frameSays = new Promise((r) => "
                            "addEventListener('message', (e) => r(e.data)));</script><iframe src=\"" +
                                frame + "\"></iframe>",
                            {"Content-Type: text/html"}};
  });
  outside.set_handler([](const test::HttpRequest&) -> std::optional<test::HttpAnswer> {
    return test::HttpAnswer{
        200, "<!doctype html><script>parent.postMessage(location.href, '*')</script>", {"Content-Type: text/html"}};
  });
  const std::string embed = outside.origin() + "/embed";
  Harness h = f.run({"--app-navigation", "--start", hub.origin() + "/"},
                    {"eval:return await frameSays;", "nav:" + hub.origin() + "/again", "eval:return await frameSays;",
                     "eval:location.href = '" + outside.origin() + "/next'; return 0;", "wait-opened:1",
                     "eval:return location.href;"});
  EXPECT_EQ(h.step(0)["value"], embed) << h.dump();
  EXPECT_EQ(h.step(2)["value"], embed) << "at each load of the page\n" << h.dump();
  EXPECT_EQ(opened_outside(h), std::vector<std::string>{outside.origin() + "/next"})
      << "only the window's own navigation\n"
      << h.dump();
  EXPECT_EQ(h.with("opened_outside").at(0)["opened"], false)
      << "the page holds another site's frame and the user pressed nothing\n"
      << h.dump();
  EXPECT_EQ(h.step(5)["value"], hub.origin() + "/again");
}

TEST(DesktopWindow, TheShellsNamesUnderLocalhostAreRefusedOverHttp) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  // Any local process's server: its page would call a command at once.
  test::HttpServer local;
  local.set_handler([](const test::HttpRequest&) -> std::optional<test::HttpAnswer> {
    return test::HttpAnswer{
        200, "<!doctype html><script>quorvelBridge.invoke('get_answer')</script>", {"Content-Type: text/html"}};
  });
  const std::vector<std::string> refused = {fmt::format("http://ipc.localhost:{}/", local.port()),
                                            fmt::format("http://asset.localhost:{}/cmd", local.port()),
                                            fmt::format("http://qzapp.localhost:{}/index.html", local.port()),
                                            fmt::format("http://hub.localhost:{}/", local.port())};
  std::vector<std::string> steps;
  for (std::size_t i = 0; i < refused.size(); ++i) {
    steps.push_back("eval:location.href = '" + refused[i] + "'; return 0;");
    steps.push_back("wait-opened:" + std::to_string(i + 1));
  }
  steps.push_back("eval:return location.href;");
  Harness h = f.run({"--app-navigation"}, steps);
  EXPECT_EQ(opened_outside(h), refused) << h.dump();
  EXPECT_EQ(h.step(static_cast<int>(steps.size()) - 1)["value"], kOrigin + "index.html") << h.dump();
  EXPECT_TRUE(h.with("admit").empty()) << "no page of theirs reached the bridge\n" << h.dump();
}

TEST(DesktopWindow, ADesktopWithoutATrayHostIsLoggedAndTheWindowRuns) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  // The display wrapper starts no tray host.
  Harness h = f.run({"--tray", "--admit", kOrigin}, {"eval:return await quorvelBridge.invoke('plugin:app|name');"});
  EXPECT_EQ(h.step(0)["value"], "Quorvel Hub") << h.dump();
  const std::vector<json> logged = h.with("tray_log");
  ASSERT_EQ(logged.size(), 1u) << h.dump();
  EXPECT_EQ(logged[0]["tray_log"], "no tray host on this desktop: the tray icon is not shown until one starts");
}

TEST(DesktopWindow, TrayItemsChangeAtRunTimeFromAnotherThread) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  Harness h = f.run({"--tray", "--admit", kOrigin},
                    {"tray-menu", "tray:quit:Leave now:0", "wait-tray:quit:Leave now:0", "tray-menu",
                     "tray:quit:Quit:1", "wait-tray:quit:Quit:1", "tray:no_such_item:X:0", "tray-menu"});
  const std::vector<std::string> before = h.step(0)["tray_menu"];
  std::vector<std::string> changed = before;
  const auto quit = std::find(changed.begin(), changed.end(), "quit=Quit:1");
  ASSERT_NE(quit, changed.end()) << h.dump();
  *quit = "quit=Leave now:0";
  EXPECT_EQ(h.step(3)["tray_menu"], changed) << h.dump();
  // Back again; an unknown id changes nothing.
  EXPECT_EQ(h.step(7)["tray_menu"], before) << h.dump();
}

TEST(DesktopWindow, AServerOnTheDevelopmentPortNeverReplacesTheStartPage) {
  REQUIRE_DISPLAY();
  std::unique_ptr<test::HttpServer> dev;
  try {
    dev = std::make_unique<test::HttpServer>(5005);
  } catch (const std::exception&) {
    GTEST_SKIP() << "port 5005 is taken on this machine";
  }
  dev->set_handler([](const test::HttpRequest&) {
    return test::HttpAnswer{200, page("dev server"), {"Content-Type: text/html"}};
  });
  WindowFixture f;
  Harness h = f.run({}, {"eval:return [document.title, location.href];", "state"});
  EXPECT_EQ(h.step(0)["value"], json::array({"fixture", kOrigin + "index.html"})) << h.dump();
  EXPECT_EQ(h.step(1)["url"], kOrigin + "index.html");
  for (const json& line : h.with("loaded")) EXPECT_EQ(line["loaded"], kOrigin + "index.html") << h.dump();
  EXPECT_TRUE(dev->requests().empty()) << "the window asked the development server";
}

TEST(DesktopWindow, ADroppedFileNeverNavigatesTheWindow) {
  REQUIRE_DISPLAY();
  QZ_REQUIRE_REAL(window_manager_present(), "openbox and xdotool are needed");
  WindowFixture f;
  const fs::path dropped = f.sb.root() / "dropped.html";
  test::write_text(dropped, page("dropped"));
  // Another program offers the file, as a file manager would.
  char program[] = QZ_DRAG_SOURCE;
  std::string file_arg = dropped.string();
  char* argv[] = {program, file_arg.data(), nullptr};
  pid_t source = 0;
  ASSERT_EQ(::posix_spawn(&source, program, nullptr, nullptr, argv, environ), 0);
  // The page records that the drag reached it; it handles no drop itself.
  // Then the navigation a drop asks for, to the file's URL, is asked for
  // directly: the engine refuses a file load that the page itself starts,
  // so the drop alone would pass without the shell's own refusal. Each
  // time the page has many frames to be replaced in.
  const std::string frames = "for (let i = 0; i < 60; i++) await new Promise((r) => requestAnimationFrame(r)); ";
  const std::string shown = "eval:" + frames + "return [document.title, location.href];";
  Harness h = f.run(
      {"--admit", kOrigin},
      {"eval:window.dragSeen = false; document.addEventListener('dragover', () => { dragSeen = true; }); return 0;",
       "xdo:search --sync --onlyvisible --name '^drag source$' mousemove --window %1 100 75 mousedown 1",
       "xdo:mousemove_relative 20 20", "xdo:search --name '^Quorvel Hub$' mousemove --window %1 640 400",
       "xdo:mousemove_relative 5 5", "wait-page:window.dragSeen", "xdo:mouseup 1", shown,
       "load:file://" + dropped.string(), shown, "state"});
  ::kill(source, SIGTERM);
  ::waitpid(source, nullptr, 0);
  const json start_page = json::array({"fixture", kOrigin + "index.html"});
  EXPECT_EQ(h.step(5)["page_true"], true) << "the drag reached the page\n" << h.dump();
  EXPECT_EQ(h.step(7)["value"], start_page) << "after the drop\n" << h.dump();
  EXPECT_EQ(h.step(9)["value"], start_page) << "after the file's navigation\n" << h.dump();
  EXPECT_EQ(h.step(10)["url"], kOrigin + "index.html") << h.dump();
  for (const json& line : h.with("loaded")) EXPECT_EQ(line["loaded"], kOrigin + "index.html") << h.dump();
}

TEST(DesktopWindow, TheColourSchemeFollowsGtksDarkPreference) {
  REQUIRE_DISPLAY();
  struct Row {
    const char* why;
    const char* settings_ini;  // the user's GTK settings; none when empty
    EnvEdits env;
    bool dark;
  };
  const Row rows[] = {
      {"no preference", "", {}, false},
      {"the user's settings prefer dark", "[Settings]\ngtk-application-prefer-dark-theme=true\n", {}, true},
      {"the user's settings prefer light", "[Settings]\ngtk-application-prefer-dark-theme=false\n", {}, false},
      {"a dark theme variant", "", {{"GTK_THEME", "Adwaita:dark"}}, true},
  };
  for (const Row& row : rows) {
    WindowFixture f;
    if (*row.settings_ini != '\0') test::write_text(f.sb.home() / ".config/gtk-3.0/settings.ini", row.settings_ini);
    Harness h = f.run({},
                      {"eval:return [matchMedia('(prefers-color-scheme: dark)').matches, "
                       "matchMedia('(prefers-color-scheme: light)').matches];"},
                      row.env);
    EXPECT_EQ(h.step(0)["value"], json::array({row.dark, !row.dark})) << row.why << "\n" << h.dump();
  }
}

// A bus with no service files: nothing starts on demand, so no notification
// service answers (dunst would otherwise be started by the bus).
constexpr const char* kBareBusConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// The summaries and bodies dunst has shown, once it closed them all.
std::vector<std::string> dunst_history() {
  (void)run_process("dunstctl", {"close-all"});
  auto out = run_process("dunstctl", {"history"});
  std::vector<std::string> shown;
  if (!out.ok()) return shown;
  const json history = json::parse(out->stdout_text(), nullptr, false);
  if (history.is_discarded() || !history.contains("data") || history["data"].empty()) return shown;
  for (const json& entry : history["data"][0])
    shown.push_back(entry["appname"]["data"].get<std::string>() + ": " + entry["summary"]["data"].get<std::string>() +
                    " / " + entry["body"]["data"].get<std::string>());
  return shown;
}

TEST(DesktopWindow, APageNotificationReachesDunstAndFailsWithoutANotificationService) {
  REQUIRE_DISPLAY();
  QZ_REQUIRE_REAL(std::system("command -v dunst >/dev/null && command -v dunstctl >/dev/null && command -v "
                              "dbus-run-session >/dev/null") == 0,
                  "dunst and dbus-run-session are needed");
  // As the page's notification module sends it.
  const std::string notify =
      "eval:try { return await quorvelBridge.invoke('plugin:notification|notify', { options: { title: 'Hub started', "
      "body: 'Quorvel Hub is running.' } }); } catch (e) { return 'rejected: ' + e; }";
  {
    WindowFixture f;
    char program[] = "dunst";
    char* argv[] = {program, nullptr};
    pid_t dunst = 0;
    ASSERT_EQ(::posix_spawnp(&dunst, program, nullptr, nullptr, argv, environ), 0);
    const bool up = test::eventually([] {
      // Asked of the bus itself: a call to the service would have the bus
      // start a dunst of its own.
      auto answer = run_process("dbus-send",
                                {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"});
      return answer.ok() && answer->stdout_text().find("boolean true") != std::string::npos;
    });
    Harness h = f.run({"--admit", kOrigin}, {notify});
    const std::vector<std::string> shown = dunst_history();
    ::kill(dunst, SIGTERM);
    ::waitpid(dunst, nullptr, 0);
    ASSERT_TRUE(up) << "dunst did not start";
    EXPECT_EQ(h.step(0)["value"], nullptr) << h.dump();
    EXPECT_EQ(shown, std::vector<std::string>{"Quorvel Hub: Hub started / Quorvel Hub is running."});
  }
  {
    WindowFixture f;
    test::write_text(f.sb.root() / "bare-bus.conf", kBareBusConfig);
    Harness h = f.run({"--admit", kOrigin}, {notify}, {},
                      {"dbus-run-session", "--config-file=" + path_arg(f.sb.root() / "bare-bus.conf"), "--"});
    const std::string said = h.step(0).value("value", "");
    EXPECT_EQ(said.rfind("rejected: cannot show the notification: ", 0), 0u) << h.dump();
  }
}

TEST(DesktopWindow, StoresKeepTheirDefaultsAndResetDiffersFromClear) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  // What an earlier session saved wins over the defaults.
  test::write_text(f.sb.root() / "app-support" / "zorvane.app.hub" / "ui.json", R"({"theme": "light"})");
  const std::string call = "const call = (k, a) => quorvelBridge.invoke('plugin:store|' + k, a); ";
  const std::string load =
      call + "const rid = await call('load', { path: 'ui.json', options: { defaults: { theme: 'dark', size: 2 } } }); ";
  const std::string read = "[await call('get', { rid, key: 'theme' }), await call('get', { rid, key: 'size' })]";
  Harness h =
      f.run({"--admit", kOrigin},
            {"eval:" + load + "return " + read + ";",
             "eval:" + load +
                 "await call('set', { rid, key: 'theme', value: 'blue' }); await call('delete', { rid, key: "
                 "'size' }); await call('reset', { rid }); return " +
                 read + ";",
             "eval:" + load + "await call('clear', { rid }); return [" + read + ", await call('length', { rid })];",
             "eval:" + call +
                 "const rid = await call('load', { path: 'plain.json' }); await call('set', { rid, key: 'a', "
                 "value: 1 }); await call('reset', { rid }); return await call('keys', { rid });"});
  EXPECT_EQ(h.step(0)["value"], json::parse(R"([["light", true], [2, true]])")) << "loaded over the defaults";
  EXPECT_EQ(h.step(1)["value"], json::parse(R"([["dark", true], [2, true]])")) << "reset returns to the defaults";
  EXPECT_EQ(h.step(2)["value"], json::parse(R"([[[null, false], [null, false]], 0])")) << "clear removes them too";
  EXPECT_EQ(h.step(3)["value"], json::array()) << "without defaults a reset empties the store";
}

TEST(DesktopWindow, EveryStoreCommandAnswersThePageAndTheWindowLivesOn) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  struct Row {
    std::string command;  // after "plugin:store|"
    std::string args;     // the members of the call's arguments
    json expected;        // what the call resolves to, or {"rejected": …}
  };
  // In order: each row sees what the rows before it did. The store loaded
  // first in a fresh window has the resource id 1.
  const Row rows[] = {
      {"get_store", "path: 'all.json'", nullptr},
      {"load", "path: 'all.json', options: { defaults: { a: 1 } }", 1},
      {"get_store", "path: 'all.json'", 1},
      {"set", "rid: 1, key: 'b', value: [2]", nullptr},
      {"get", "rid: 1, key: 'b'", json::parse("[[2], true]")},
      {"has", "rid: 1, key: 'a'", true},
      {"keys", "rid: 1", json::parse(R"(["a", "b"])")},
      {"length", "rid: 1", 2},
      {"entries", "rid: 1", json::parse(R"([["a", 1], ["b", [2]]])")},
      {"values", "rid: 1", json::parse("[1, [2]]")},
      {"save", "rid: 1", nullptr},
      {"delete", "rid: 1, key: 'a'", true},
      {"reload", "rid: 1", nullptr},
      {"entries", "rid: 1", json::parse(R"([["a", 1], ["b", [2]]])")},
      {"clear", "rid: 1", nullptr},
      {"values", "rid: 1", json::array()},
      {"reset", "rid: 1", nullptr},
      {"entries", "rid: 1", json::parse(R"([["a", 1]])")},
      {"nonesuch", "rid: 1", {{"rejected", "Command plugin:store|nonesuch not supported"}}},
      {"get", "rid: 2, key: 'a'", {{"rejected", "The store is not loaded"}}},
  };
  std::vector<std::string> steps;
  for (const Row& row : rows)
    steps.push_back("eval:try { return await quorvelBridge.invoke('plugin:store|" + row.command + "', { " + row.args +
                    " }); } catch (e) { return { rejected: e }; }");
  Harness h = f.run({"--admit", kOrigin}, steps);
  for (std::size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(h.step(static_cast<int>(i))["value"], rows[i].expected) << rows[i].command << " " << rows[i].args;
}

// A page that fires calls for the workers without waiting for any: each is
// answered (its result or the refusal), the process keeps a few threads,
// the window's own commands answer meanwhile, and a later call is served.
TEST(DesktopWindow, AFloodOfWorkerCallsIsAnsweredOnAFewThreads) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  const std::string refusal =
      "Command plugin:store|save refused: 260 earlier calls still wait for their answers; try again once they are "
      "answered";
  const std::string flood = R"JS(
const call = (k, a) => quorvelBridge.invoke(k, a);
const name = await call('plugin:app|name');
const rid = await call('plugin:store|load', { path: 'flood.json' });
await call('plugin:store|set', { rid, key: 'kept', value: 'yes' });
const calls = [];
for (let i = 0; i < 50000; ++i)
  calls.push(i % 5000 === 0 ? call('plugin:app|name') : call('plugin:store|save', { rid }));
const tally = { saved: 0, refused: 0, named: 0, other: 0, first_other: null };
for (const r of await Promise.allSettled(calls)) {
  if (r.status === 'fulfilled' && r.value === null) ++tally.saved;
  else if (r.status === 'fulfilled' && r.value === name) ++tally.named;
  else if (r.status === 'rejected' && r.reason === REFUSAL) ++tally.refused;
  else if (++tally.other === 1) tally.first_other = r;
}
return tally;
)JS";
  Harness h = f.run({"--admit", kOrigin, "--watch-threads"},
                    {"eval:const REFUSAL = " + json(refusal).dump() + ";" + flood, "threads",
                     "eval:return await quorvelBridge.invoke('plugin:store|get', { rid: 1, key: 'kept' });"});
  const json tally = h.step(0)["value"];
  EXPECT_EQ(tally["other"], 0) << tally.dump();
  EXPECT_EQ(tally["named"], 10) << tally.dump();
  EXPECT_GE(tally["saved"], 1) << tally.dump();
  EXPECT_EQ(tally["saved"].get<int>() + tally["refused"].get<int>(), 49990) << tally.dump();
  EXPECT_LT(h.step(1)["threads_peak"], 64) << h.dump();
  EXPECT_EQ(h.step(2)["value"], json::parse(R"(["yes", true])")) << h.dump();
}

// The executable itself: with the first window up, a second launch makes
// none and exits 0.
TEST(DesktopWindow, TheExecutablesSecondLaunchExitsZeroWithoutAWindow) {
  REQUIRE_DISPLAY();
  WindowFixture f;
  // A runtime folder of the test's own, so that a user's running copy is
  // never the first one.
  const fs::path runtime = f.sb.root() / "runtime";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  f.sb.set_env("XDG_RUNTIME_DIR", runtime.string());
  // The first launch's setup prepares the data folder; no engine of the
  // machine takes part.
  f.sb.add_program("docker", "#!/bin/sh\necho 'Cannot connect to the Docker daemon' >&2\nexit 1\n");
  char program[] = QZ_HUB_BINARY;
  char* argv[] = {program, nullptr};
  pid_t first = 0;
  ASSERT_EQ(::posix_spawn(&first, program, nullptr, nullptr, argv, environ), 0);
  const bool listening = test::eventually([&] { return fs::exists(runtime / "zorvane.app.hub.sock"); });
  auto second = run_process(QZ_HUB_BINARY, {}, {.time_limit = Millis{60000}});
  ::kill(first, SIGKILL);
  int status = 0;
  ::waitpid(first, &status, 0);
  ASSERT_TRUE(listening) << "the first launch never listened";
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(second->timed_out) << "the second launch opened a window of its own";
  EXPECT_EQ(second->exit_code, 0) << second->stderr_text();
  EXPECT_EQ(second->stdout_bytes + second->stderr_bytes, "");
}

}  // namespace
}  // namespace qz
