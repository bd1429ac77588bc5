// Runs the real window shell with the application's window settings and
// fixture callbacks, then a list of steps, and prints one JSON line per step
// (and per admission asked, per close request) on standard output.
//
//   shell_harness --module M --data D --assets DIR [--csp TEXT] [--admit PREFIX]...
//                 [--commands FILE] [--hold] [--start URL] [--single-instance ID [--deep-links]]
//                 [--tray] [--native-commands] [--app-navigation] [--watch-threads]
//                 [--opener-wait MS] -- STEP...
//
// Assets come from DIR by path; HTML files get the policy header TEXT. A
// page is admitted when its committed address starts with one of the
// PREFIXes; otherwise "Command {key} not allowed by ACL". Commands FILE is a
// JSON object from key to {"value": v} or {"error": e}; other keys answer
// "Command {key} not found" ("… not supported" for "plugin:" keys), from a
// worker thread. --hold keeps page calls waiting until the step "ready".
// --single-instance claims the single instance ID (without it, none): a
// later launch prints nothing and exits 0, this one prints its argv and cwd
// (and with --deep-links offers each argument to the application's deep-link
// handling, which tells the page). With --app-navigation navigations follow
// the application's rule and a refused address is printed as
// "opened_outside", with "opened" saying whether the window let it reach the
// browser (without it the shell opens outside addresses itself).
// --tray builds the application's tray icon and prints what it logs.
// --native-commands prepares the Hub data folder as the desktop's setup does
// and answers every call with the application's own command dispatcher
// ("harness_echo" excepted: answered null at once, a benchmark's yardstick).
// --app keeps the application's own start page, admission, dispatcher and
// setup step (run once the window exists, as the desktop runs it; a setup
// that fails ends the harness with the desktop's status 101).
// --watch-threads samples the process's thread count from a thread of its
// own, every 0.2 ms from the start on. --opener-wait sets the one wait of
// every opening of the browser or a folder (waits().opener_wait).
// --wait NAME=MS shortens one of the program's waits (waits()): NAME is
// docker_probe_limit or tray_poll_period.
//
// Steps, run once the first document has loaded (--steps-at-start: once the
// window exists):
//   eval:BODY      the body of an async function in the page; prints its result
//   nav:URL        loads URL (as the page would) and waits for it
//   load:URL       starts loading URL through the shell, without waiting
//   wait-slow      waits until an asset whose path holds "slow" is asked for
//                  (such assets are held back until "release")
//   release        answers the held assets and waits for the next load
//   ready          lets held page calls run
//   emit:NAME:JSON delivers an event
//   resize:WxH     asks for a new window size
//   state          prints the window's title, place, size, frame and address
//   xdo:ARGS       runs xdotool ARGS (pointer and keyboard as a user's)
//   wait-admit:KEY waits until a call of KEY has reached the admission
//   wait-opened:N  waits until the rule has refused N addresses for the
//                  window, opened or not (--app-navigation)
//   wait-colours:C waits until the window shows only the colours C
//   wait-painted   waits until the window shows more than its background
//                  colour (the page's first frame)
//   wait-page:EXPR nudges the pointer a pixel to and fro until the page's
//                  expression EXPR is true (a drag waits for the page); a
//                  round left unanswered for a second is asked again
//   wait-move      moves the pointer a pixel at a time until the window moves
//   wait-resize    the same leftwards, until the window's width changes
//   touch:PATH     creates the file PATH (tells a test the window is up)
//   wait-file:PATH[:TEXT]  waits until the file PATH exists (and holds TEXT;
//                  PATH itself free of ':')
//   kill-page      kills the page's processes (the WebKitWebProcess children
//                  of this process) with SIGKILL, as the kernel's out-of-memory
//                  killer does, and waits until the window's next document
//                  has loaded
//   wait-launch    waits until a later launch has been handed over
//   tray:ID:LABEL:E  changes the tray item ID to LABEL, enabled when E is 1,
//                  from another thread
//   wait-tray:ID:LABEL:E  waits until the tray item ID shows that
//   tray-menu      prints the tray's menu as "id=label:E" texts
//   answers:FILE   answers later commands from FILE (the form of --commands)
//                  instead: the scripted backend moves on
//   clipboard      prints the text on the clipboard
//   threads        prints the most threads seen at once (--watch-threads),
//                  the threads now and the peak resident memory (VmHWM, kB)
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "app/desktop.h"
#include "app/native_dispatch.h"
#include "core/commands/managed_state.h"
#include "core/host/navigation.h"
#include "core/hub_manager/initialize.h"
#include "core/platform/deep_links.h"
#include "core/util/timing.h"
#include "shell/shell.h"

namespace {

using nlohmann::json;
namespace shell = qz::shell;

struct Options {
  std::string module, data, assets, csp, commands_file, start, single_instance;
  std::vector<std::string> admit;
  bool hold = false;
  bool tray = false;
  bool deep_links = false;       // later launches' arguments offered as links
  bool app_navigation = false;   // the application's navigation rule
  bool native_commands = false;  // the application's own dispatcher, after its setup
  bool app = false;              // the application's own assets, admission, dispatcher and setup
  bool steps_at_start = false;   // else after the first document loaded
  bool watch_threads = false;    // the thread count sampled throughout
  std::optional<long long> opener_wait_ms;
  std::vector<std::pair<std::string, long long>> waits;
  std::vector<std::string> steps;
};

Options options;
// Replaced by the step "answers" while calls are answered.
std::mutex commands_mutex;
json commands = json::object();
std::size_t next_step = 0;
bool steps_started = false;
bool waiting_load = false;
std::mutex out_mutex;

// Assets whose path holds "slow" are held until the step "release", so that
// a load stays provisional meanwhile.
std::mutex slow_mutex;
std::condition_variable slow_released;
bool release_slow = false;
std::atomic<bool> slow_entered{false};

void print(const json& line) {
  std::lock_guard lock(out_mutex);
  const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string read_file(const std::string& path, bool* found) {
  std::ifstream in(path, std::ios::binary);
  *found = static_cast<bool>(in);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string content_type(const std::string& path) {
  const auto ends = [&](const char* suffix) {
    const std::string s(suffix);
    return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

shell::AssetReply serve(const std::string& request_path) {
  if (request_path.find("slow") != std::string::npos) {
    slow_entered = true;
    std::unique_lock lock(slow_mutex);
    slow_released.wait(lock, [] { return release_slow; });
  }
  std::string path = request_path.substr(0, request_path.find('?'));
  if (path == "/") path = "/index.html";
  if (path.find("..") != std::string::npos) return {404, {{"Content-Type", "text/plain"}}, "not found"};
  bool found = false;
  std::string body = read_file(options.assets + path, &found);
  if (!found) return {404, {{"Content-Type", "text/plain"}}, "not found"};
  shell::AssetReply reply{200, {{"Content-Type", content_type(path)}}, std::move(body)};
  if (!options.csp.empty() && content_type(path) == "text/html")
    reply.headers.emplace_back("Content-Security-Policy", options.csp);
  return reply;
}

// A number field of /proc/self/status ("Threads", "VmHWM"); -1 when absent.
long status_field(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  return -1;
}

std::atomic<long> threads_peak{0};

void watch_threads() {
  std::thread([] {
    for (;;) {
      // The only writer.
      if (const long now = status_field("Threads"); now > threads_peak) threads_peak = now;
      // A thread started and ended between two samples is missed; threads
      // that pile up are not.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }).detach();
}

// Kills every WebKitWebProcess child of this process with SIGKILL; how many.
int kill_page_processes() {
  int killed = 0;
  const std::string parent = std::to_string(::getpid());
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid …": the name may hold spaces and parentheses.
    bool found = false;
    const std::string stat = read_file("/proc/" + pid + "/stat", &found);
    const std::size_t after_name = stat.rfind(')');
    if (!found || after_name == std::string::npos) continue;
    std::istringstream fields(stat.substr(after_name + 1));
    std::string state, ppid;
    fields >> state >> ppid;
    if (ppid != parent) continue;
    // The name in stat is cut to 15 characters; the program's path is not.
    const std::string cmdline = read_file("/proc/" + pid + "/cmdline", &found);
    const std::string program = cmdline.substr(0, cmdline.find('\0'));
    if (std::filesystem::path(program).filename() != "WebKitWebProcess") continue;
    if (::kill(std::stoi(pid), SIGKILL) == 0) ++killed;
  }
  ::closedir(proc);
  return killed;
}

void run_next_step();
void step_done(json line);

std::atomic<bool> xdo_done{false};
std::atomic<int> opened_outside{0};
std::atomic<bool> launch_handed{false};
std::set<std::string> admitted_keys;  // keys the admission was asked about
int move_x = 0;
unsigned char shell_background[3] = {0, 0, 0};  // the window's, as configured

// Asks the page and hands its answer on. An answer is lost with the document
// when the page navigates meanwhile (a click that follows a link, the window
// moving to another site): a question unanswered for a second is asked
// again, and a late answer to an earlier one is dropped.
void ask_page(const std::string& body, std::function<void(bool, std::string)> answer) {
  static int asked = 0;
  static guint again_timer = 0;
  if (again_timer != 0) g_source_remove(again_timer);
  const int round = ++asked;
  struct Again {
    std::string body;
    std::function<void(bool, std::string)> answer;
  };
  again_timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, 1000,
      [](gpointer data) -> gboolean {
        again_timer = 0;
        const auto* again = static_cast<const Again*>(data);
        ask_page(again->body, again->answer);
        return G_SOURCE_REMOVE;
      },
      new Again{body, answer}, [](gpointer data) { delete static_cast<Again*>(data); });
  shell::eval_in_page(body, [round, answer](bool ok, std::string text) {
    if (round != asked) return;
    if (again_timer != 0) g_source_remove(again_timer);
    again_timer = 0;
    answer(ok, std::move(text));
  });
}

// Round trips through the page until `done` holds, then ends the step.
void wait_until(std::function<bool()> done, json line) {
  if (done()) {
    step_done(std::move(line));
    return;
  }
  ask_page("return null;", [done, line](bool, std::string) { wait_until(done, line); });
}

// Until `expression` holds in the page; each round asks the page, then moves
// the pointer once: a drag's position reaches the page only when the pointer
// moves.
void wait_page(const std::string& expression) {
  ask_page("return !!(" + expression + ");", [expression](bool ok, std::string text) {
    if (ok && text == "true") {
      step_done({{"page_true", true}});
      return;
    }
    static int direction = 1;
    direction = -direction;
    const std::string command = "xdotool mousemove_relative -- " + std::to_string(direction) + " 0 >/dev/null 2>&1";
    (void)std::system(command.c_str());
    wait_page(expression);
  });
}

std::vector<std::string> tray_menu() {
  std::vector<std::string> items;
  for (const shell::TrayItemState& item : shell::tray_items())
    items.push_back(item.id + "=" + item.label + ":" + (item.enabled ? "1" : "0"));
  return items;
}

void step_done(json line) {
  line["step"] = next_step - 1;
  print(line);
  run_next_step();
}

void run_next_step() {
  if (next_step >= options.steps.size()) {
    shell::request_exit(0);
    return;
  }
  const std::string step = options.steps[next_step++];
  const std::string kind = step.substr(0, step.find(':'));
  const std::string rest = step.find(':') == std::string::npos ? "" : step.substr(step.find(':') + 1);
  if (kind == "eval") {
    // Errors thrown by the body come back as values, with their type, so
    // that a rejected text and a rejected Error can be told apart.
    const std::string body = "try { return { ok: true, value: await (async () => { " + rest +
                             " })() }; } catch (e) { return { ok: false, type: (e instanceof Error) ? 'Error' : typeof "
                             "e, error: (e instanceof Error) ? e.message : e }; }";
    shell::eval_in_page(body, [](bool ok, std::string text) {
      if (!ok) {
        step_done({{"engine_error", text}});
        return;
      }
      json value = json::parse(text, nullptr, false);
      step_done(value.is_discarded() ? json{{"unparsed", text}} : value);
    });
  } else if (kind == "nav") {
    waiting_load = true;
    shell::eval_in_page("location.href = " + json(rest).dump() + "; return null;", [](bool, std::string) {});
  } else if (kind == "load") {
    // Started by the application, not the page: the address the view
    // reports changes at once, long before the document does.
    shell::navigate(rest);
    step_done({{"loading", rest}});
  } else if (kind == "xdo") {
    // xdotool runs beside the loop, which must keep handling the events it
    // makes.
    xdo_done = false;
    std::thread([rest] {
      const std::string command = "xdotool " + rest + " 2>&1";
      // xdotool ends with BadWindow when any window on the display goes away
      // while its search walks the tree (the web view's helper windows come
      // and go): nothing after the search has run then, so it runs again.
      for (int attempt = 0; attempt < 100; ++attempt) {
        std::string output;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) break;
        char chunk[512];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
        if (::pclose(pipe) == 0 || output.find("BadWindow") == std::string::npos) break;
      }
      xdo_done = true;
    }).detach();
    wait_until([] { return xdo_done.load(); }, {{"xdo", rest}});
  } else if (kind == "touch") {
    std::ofstream(rest).put('\n');
    step_done({{"touched", rest}});
  } else if (kind == "wait-file") {
    const std::size_t colon = rest.find(':');
    const std::string path = rest.substr(0, colon);
    const std::string text = colon == std::string::npos ? "" : rest.substr(colon + 1);
    wait_until(
        [path, text] {
          bool found = false;
          const std::string held = read_file(path, &found);
          return found && held.find(text) != std::string::npos;
        },
        {{"file", path}});
  } else if (kind == "kill-page") {
    const int killed = kill_page_processes();
    print({{"killed_pages", killed}});
    if (killed == 0) {
      step_done({{"navigated", nullptr}});
      return;
    }
    waiting_load = true;
  } else if (kind == "wait-launch") {
    wait_until([] { return launch_handed.load(); }, {{"handed", true}});
  } else if (kind == "wait-opened") {
    const int count = std::atoi(rest.c_str());
    wait_until([count] { return opened_outside.load() >= count; }, {{"opened", count}});
  } else if (kind == "wait-admit") {
    wait_until([rest] { return admitted_keys.count(rest) > 0; }, {{"admitted", rest}});
  } else if (kind == "wait-move" || kind == "wait-resize") {
    // Moves the pointer by one more pixel (right and down for a move, left
    // for a resize) until the window's place or width follows.
    const bool move = kind == "wait-move";
    const shell::WindowState before = shell::window_state();
    move_x = move ? before.x : before.width;
    wait_until(
        [move] {
          const shell::WindowState now = shell::window_state();
          if ((move ? now.x : now.width) != move_x) return true;
          const std::string command =
              std::string("xdotool mousemove_relative -- ") + (move ? "1 1" : "-1 0") + " >/dev/null 2>&1";
          (void)std::system(command.c_str());
          return false;
        },
        {{move ? "moved" : "resized", true}});
  } else if (kind == "tray") {
    // ID:LABEL:E, the label itself free of ':'.
    const std::size_t first = rest.find(':'), last = rest.rfind(':');
    const shell::TrayItemUpdate update{.id = rest.substr(0, first),
                                       .label = rest.substr(first + 1, last - first - 1),
                                       .enabled = rest.substr(last + 1) == "1"};
    // From a thread of its own, as the health poller changes it.
    std::thread([update] { shell::set_tray_items({update}); }).join();
    step_done({{"tray_set", rest}});
  } else if (kind == "wait-tray") {
    const std::string wanted = rest.substr(0, rest.find(':')) + "=" + rest.substr(rest.find(':') + 1);
    wait_until(
        [wanted] {
          for (const std::string& item : tray_menu())
            if (item == wanted) return true;
          return false;
        },
        {{"tray", wanted}});
  } else if (kind == "answers") {
    bool found = false;
    json replaced = json::parse(read_file(rest, &found), nullptr, false);
    if (!found || !replaced.is_object()) {
      step_done({{"answers_unreadable", rest}});
      return;
    }
    {
      std::lock_guard lock(commands_mutex);
      commands = std::move(replaced);
    }
    step_done({{"answers", rest}});
  } else if (kind == "clipboard") {
    // The window's own process owns what the page copied.
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    json line = {{"clipboard", text != nullptr ? json(text) : json(nullptr)}};
    g_free(text);
    step_done(std::move(line));
  } else if (kind == "threads") {
    step_done({{"threads_peak", threads_peak.load()},
               {"threads", status_field("Threads")},
               {"vm_hwm_kb", status_field("VmHWM")}});
  } else if (kind == "tray-menu") {
    step_done({{"tray_menu", tray_menu()}});
  } else if (kind == "wait-page") {
    wait_page(rest);
  } else if (kind == "wait-colours") {
    // Until the window is on screen and shows only these colours ("rrggbb",
    // comma-separated); prints what it showed.
    wait_until(
        [rest] {
          const auto colours = shell::window_colours();
          if (colours.empty()) return false;
          for (const auto& [colour, count] : colours)
            if (rest.find(colour) == std::string::npos) return false;
          return true;
        },
        {{"colours", rest}});
  } else if (kind == "wait-painted") {
    const auto* rgb = shell_background;
    char background[8];
    std::snprintf(background, sizeof background, "%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
    wait_until(
        [shown = std::string(background)] {
          for (const auto& [colour, count] : shell::window_colours())
            if (colour != shown) return true;
          return false;
        },
        {{"painted", true}});
  } else if (kind == "wait-slow") {
    // Until a held asset has been asked for.
    wait_until([] { return slow_entered.load(); }, {{"slow_requested", true}});
  } else if (kind == "release") {
    waiting_load = true;
    std::lock_guard lock(slow_mutex);
    release_slow = true;
    slow_released.notify_all();
  } else if (kind == "ready") {
    // Printed first: the held calls run inside set_ready().
    print({{"ready", true}, {"step", next_step - 1}});
    shell::set_ready();
    run_next_step();
  } else if (kind == "emit") {
    const std::string name = rest.substr(0, rest.find(':'));
    shell::emit_event(name, rest.substr(rest.find(':') + 1));
    step_done({{"emitted", name}});
  } else if (kind == "resize") {
    shell::resize_window(std::stoi(rest.substr(0, rest.find('x'))), std::stoi(rest.substr(rest.find('x') + 1)));
    step_done({{"resized", rest}});
  } else if (kind == "state") {
    const shell::WindowState s = shell::window_state();
    step_done({{"title", s.title},
               {"x", s.x},
               {"y", s.y},
               {"width", s.width},
               {"height", s.height},
               {"decorated", s.decorated},
               {"maximized", s.maximized},
               {"visible", s.visible},
               {"url", s.url}});
  } else {
    step_done({{"unknown_step", step}});
  }
}

bool parse_args(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--module")
      options.module = value();
    else if (arg == "--data")
      options.data = value();
    else if (arg == "--assets")
      options.assets = value();
    else if (arg == "--csp")
      options.csp = value();
    else if (arg == "--admit")
      options.admit.push_back(value());
    else if (arg == "--commands")
      options.commands_file = value();
    else if (arg == "--start")
      options.start = value();
    else if (arg == "--single-instance")
      options.single_instance = value();
    else if (arg == "--app-navigation")
      options.app_navigation = true;
    else if (arg == "--deep-links")
      options.deep_links = true;
    else if (arg == "--tray")
      options.tray = true;
    else if (arg == "--hold")
      options.hold = true;
    else if (arg == "--native-commands")
      options.native_commands = true;
    else if (arg == "--app")
      options.app = true;
    else if (arg == "--steps-at-start")
      options.steps_at_start = true;
    else if (arg == "--watch-threads")
      options.watch_threads = true;
    else if (arg == "--opener-wait")
      options.opener_wait_ms = std::strtoll(value().c_str(), nullptr, 10);
    else if (arg == "--wait") {
      const std::string given = value();
      const std::size_t equals = given.find('=');
      if (equals == std::string::npos) return false;
      options.waits.emplace_back(given.substr(0, equals), std::strtoll(given.c_str() + equals + 1, nullptr, 10));
    } else if (arg == "--") {
      options.steps.assign(argv + i + 1, argv + argc);
      break;
    } else {
      std::fprintf(stderr, "shell_harness: unknown argument %s\n", arg.c_str());
      return false;
    }
  }
  return !options.module.empty() && !options.data.empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse_args(argc, argv)) return 2;
  if (options.watch_threads) watch_threads();
  if (options.opener_wait_ms) qz::waits().opener_wait = qz::Millis{*options.opener_wait_ms};
  for (const auto& [name, ms] : options.waits) {
    if (name == "docker_probe_limit")
      qz::waits().docker_probe_limit = qz::Millis{ms};
    else if (name == "tray_poll_period")
      qz::waits().tray_poll_period = qz::Millis{ms};
    else
      return 2;
  }
  if (!options.commands_file.empty()) {
    bool found = false;
    commands = json::parse(read_file(options.commands_file, &found), nullptr, false);
    if (!found || !commands.is_object()) return 2;
  }
  shell::ShellConfig config = qz::desktop_shell_config(options.data);
  const shell::ShellConfig app = config;
  if (!options.start.empty()) config.start_url = options.start;
  config.single_instance.reset();
  if (options.tray)
    config.tray->log = [](const std::string& message) { print({{"tray_log", message}}); };
  else
    config.tray.reset();
  if (!options.single_instance.empty()) {
    char here[4096] = "";
    config.single_instance = shell::SingleInstance{
        .identifier = options.single_instance,
        .args = std::vector<std::string>(argv, argv + argc),
        .cwd = ::getcwd(here, sizeof here) != nullptr ? here : "",
        .on_second_launch = [](const std::vector<std::string>& args, const std::string& cwd) {
          print({{"second_launch", args}, {"cwd", cwd}});
          shell::show_window();
          if (options.deep_links) {
            const qz::DeepLinkShell links{
                .show_main_window = [] { shell::show_window(); },
                .emit_event = [](const std::string& event,
                                 const std::string& payload) { shell::emit_event(event, payload); }};
            for (const std::string& arg : args) qz::handle_deep_link(arg, qz::pending_deep_links(), links);
          }
          launch_handed = true;
        }};
  }
  config.serve_asset = serve;
  // Calls wait for the engine only under the application's own admission.
  config.calls_wait = nullptr;
  config.admit = [](const std::string& key, const std::string& label, const std::string& url) {
    print({{"admit", key}, {"label", label}, {"url", url}});
    admitted_keys.insert(key);
    for (const std::string& prefix : options.admit)
      if (url.rfind(prefix, 0) == 0) return std::optional<std::string>();
    return std::optional<std::string>("Command " + key + " not allowed by ACL");
  };
  config.dispatch = [](const std::string& key, const std::string& args, const std::string& page_url,
                       shell::Reply reply) {
    print(
        {{"dispatch", key}, {"args", json::parse(args, nullptr, false)}, {"args_text", args}, {"page_url", page_url}});
    shell::CommandOutcome outcome;
    std::unique_lock lock(commands_mutex);
    if (auto it = commands.find(key); it != commands.end()) {
      outcome = it->contains("error") ? shell::CommandOutcome{false, (*it)["error"].dump()}
                                      : shell::CommandOutcome{true, it->value("value", json(nullptr)).dump()};
    } else {
      const char* what = key.rfind("plugin:", 0) == 0 ? " not supported" : " not found";
      outcome = {false, json("Command " + key + what).dump()};
    }
    lock.unlock();
    // Replies come from another thread, as the application's do.
    std::thread([reply, outcome] { reply(outcome); }).detach();
  };
  // The application's navigation rule; what it refuses is printed instead
  // of opened in a browser.
  if (options.app_navigation) {
    config.allow_navigation = [](const std::string& current_url, const std::string& target_url,
                                 shell::RefusedNavigation refused) {
      return qz::allow_webview_navigation(current_url, target_url, [refused](const std::string& url) {
        if (refused == shell::RefusedNavigation::verdict_only) return;
        print({{"opened_outside", url}, {"opened", refused == shell::RefusedNavigation::open}});
        ++opened_outside;
      });
    };
  }
  config.on_close_requested = [] { print({{"close_requested", true}}); };
  config.on_started = [] {
    if (!options.hold) shell::set_ready();
    if (options.steps_at_start) {
      steps_started = true;
      run_next_step();
    }
  };
  config.on_load_finished = [](const std::string& url) {
    print({{"loaded", url}});
    if (!steps_started) {
      steps_started = true;
      run_next_step();
    } else if (waiting_load) {
      waiting_load = false;
      step_done({{"navigated", url}});
    }
  };
  if (options.native_commands) {
    // As the desktop's setup step: the data folder prepared, the stack's
    // paths and the deep-link slots registered, every call through the
    // application's dispatcher.
    char self[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    const std::filesystem::path resources =
        std::filesystem::path(std::string(self, length > 0 ? length : 0)).parent_path();
    const qz::Result<qz::InitializedHub> hub = qz::initialize_hub(resources);
    if (hub) {
      qz::manage_hub_paths({hub->data_dir, hub->compose_file, hub->env_file});
    } else {
      print({{"setup_error", hub.error()}});
    }
    qz::manage_pending_states();
    config.dispatch = [native = qz::native_command_dispatcher()](const std::string& key, const std::string& args,
                                                                 const std::string& page_url, shell::Reply reply) {
      print({{"dispatch", key},
             {"args", json::parse(args, nullptr, false)},
             {"args_text", args},
             {"page_url", page_url}});
      // The benchmark's yardstick: a handler on the same road that answers
      // at once.
      if (key == "harness_echo") {
        reply({true, "null"});
        return;
      }
      native(key, args, page_url, std::move(reply));
    };
  }
  if (options.app) {
    config.serve_asset = app.serve_asset;
    config.admit = app.admit;
    config.calls_wait = app.calls_wait;
    config.dispatch = app.dispatch;
    config.on_started = app.on_started;
  }
  std::copy(std::begin(config.window.background_rgb), std::end(config.window.background_rgb), shell_background);
  if (auto error = shell::load_shell(options.module)) {
    std::fprintf(stderr, "shell_harness: %s\n", error->c_str());
    return 2;
  }
  const shell::RunOutcome outcome = shell::run_shell(config);
  if (outcome.start_error) std::fprintf(stderr, "shell_harness: %s\n", outcome.start_error->c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  // The web processes' callbacks may still run: no static destructors.
  ::_exit(outcome.start_error ? 101 : outcome.status);
}
