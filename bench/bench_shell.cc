// The window shell against a bare web view, on a display (run it under
// xvfb-run and dbus-run-session, see bench/README.md).
//
//   qz_bench_shell pss HUB BARE DIR [SETTLE_S] [ROUNDS]
//     Starts HUB (the quorvel-hub executable, showing its start page) and
//     BARE DIR (qz_bench_bare_webview showing DIR/index.html) in turn, each
//     with a fresh HOME and runtime folder; after SETTLE_S seconds (10) of
//     idling sums the proportional set size (Pss of /proc/PID/smaps_rollup)
//     of the program and every process it started (WebKit's web and network
//     processes), then ends them. ROUNDS (3) rounds; the medians and their
//     ratio are printed.
//
//   qz_bench_shell invoke MODULE [BATCHES] [CALLS]
//     Runs the shell module MODULE in this process with the application's
//     window settings and start page, adds a bare script-message handler
//     that answers at once to the same page, and times from the page CALLS
//     sequential calls of each kind per batch, alternating, BATCHES (30)
//     times (CALLS 100): `invoke('plugin:app|version')` through the bridge
//     and a bare message round trip. Prints the median per-call time of
//     each (from the batch means) and their ratio.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "app/desktop.h"
#include "shell/shell.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Joins texts by appending: GCC 12 at -O3 misreads `"text" + std::string`
// as an overlapping copy.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out.append(part);
  return out;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// ---- pss ----

std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> parent_of;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name is in parentheses and may hold spaces.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent_of[std::stoi(name)] = ppid;
  }
  return parent_of;
}

std::vector<pid_t> tree_of(pid_t root) {
  const std::map<pid_t, pid_t> parent_of = parents();
  std::vector<pid_t> tree = {root};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (const auto& [pid, ppid] : parent_of)
      if (ppid == tree[i]) tree.push_back(pid);
  return tree;
}

std::string comm_of(pid_t pid) {
  std::ifstream in(cat({"/proc/", std::to_string(pid), "/comm"}));
  std::string name;
  std::getline(in, name);
  return name;
}

long pss_kb(pid_t pid) {
  std::ifstream in(cat({"/proc/", std::to_string(pid), "/smaps_rollup"}));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
  return 0;
}

struct Sample {
  long total_kb = 0;
  std::string parts;
};

Sample measure(const std::vector<std::string>& command, int settle_s) {
  char folder_template[] = "/tmp/qz-bench-shell-XXXXXX";
  const fs::path home = ::mkdtemp(folder_template);
  fs::create_directories(home / "runtime");
  ::chmod((home / "runtime").c_str(), 0700);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (name != "HOME" && name != "PATH" && name.rfind("XDG_", 0) != 0) env_text.push_back(entry);
  }
  // A `docker` that answers nothing comes first on PATH: the machine's own
  // client would reach whatever engine runs here.
  fs::create_directories(home / "bin");
  {
    std::ofstream docker(home / "bin" / "docker");
    docker << "#!/bin/sh\necho \"Cannot connect to the Docker daemon\" >&2\nexit 1\n";
  }
  fs::permissions(home / "bin" / "docker", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  env_text.push_back(cat({"PATH=", (home / "bin").string(), ":", path != nullptr ? path : "/usr/bin:/bin"}));
  env_text.push_back(cat({"HOME=", home.string()}));
  env_text.push_back(cat({"XDG_DATA_HOME=", (home / "data").string()}));
  env_text.push_back(cat({"XDG_CONFIG_HOME=", (home / "config").string()}));
  env_text.push_back(cat({"XDG_CACHE_HOME=", (home / "cache").string()}));
  env_text.push_back(cat({"XDG_RUNTIME_DIR=", (home / "runtime").string()}));
  std::vector<char*> env, argv;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> args = command;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  Sample sample;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) {
    std::perror(argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  std::this_thread::sleep_for(std::chrono::seconds(settle_s));
  const std::vector<pid_t> tree = tree_of(pid);
  for (pid_t member : tree) {
    const long kb = pss_kb(member);
    sample.total_kb += kb;
    sample.parts += cat({" ", comm_of(member), "=", std::to_string(kb / 1024), "M"});
  }
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) ::kill(*it, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return sample;
}

int run_pss(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string hub = argv[2], bare = argv[3], dir = argv[4];
  const int settle_s = argc > 5 ? std::atoi(argv[5]) : 10;
  const int rounds = argc > 6 ? std::atoi(argv[6]) : 3;
  std::vector<double> hub_mb, bare_mb;
  for (int round = 0; round < rounds; ++round) {
    const Sample h = measure({hub}, settle_s);
    const Sample b = measure({bare, dir}, settle_s);
    hub_mb.push_back(h.total_kb / 1024.0);
    bare_mb.push_back(b.total_kb / 1024.0);
    std::printf("round %d: quorvel-hub %.1f MB (%s)\n         bare view   %.1f MB (%s)\n", round + 1, hub_mb.back(),
                h.parts.c_str() + 1, bare_mb.back(), b.parts.c_str() + 1);
  }
  const double h = median(hub_mb), b = median(bare_mb);
  std::printf("idle PSS, median of %d: quorvel-hub %.1f MB, bare view %.1f MB, ratio %.3f (goal <= 1.15)\n", rounds, h,
              b, b > 0 ? h / b : 0);
  return 0;
}

// ---- invoke ----

int batches = 30, calls = 100;
int loads = 0;

gboolean on_echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

// The window's web view: the only web view of the only window.
WebKitWebView* find_view() {
  GList* windows = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* it = windows; it != nullptr && found == nullptr; it = it->next) {
    GtkWidget* child = GTK_IS_BIN(it->data) ? gtk_bin_get_child(GTK_BIN(it->data)) : nullptr;
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(windows);
  return found;
}

std::string timing_script() {
  return "const n = " + std::to_string(calls) + ", rounds = " + std::to_string(batches) +
         ";\n"
         "const invoke = () => quorvelBridge.invoke('plugin:app|version');\n"
         "const echo = () => window.webkit.messageHandlers.benchEcho.postMessage('0.3.9');\n"
         "const batch = async (f) => { const t0 = performance.now(); for (let i = 0; i < n; i++) await f(); "
         "return (performance.now() - t0) / n; };\n"
         "await batch(invoke); await batch(echo);\n"
         "const a = [], b = [];\n"
         "for (let r = 0; r < rounds; r++) { a.push(await batch(invoke)); b.push(await batch(echo)); }\n"
         "return { invoke: a, echo: b, version: await invoke() };";
}

int run_invoke(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string module = argv[2];
  if (argc > 3) batches = std::max(1, std::atoi(argv[3]));
  if (argc > 4) calls = std::max(1, std::atoi(argv[4]));
  char folder_template[] = "/tmp/qz-bench-invoke-XXXXXX";
  static const fs::path support = ::mkdtemp(folder_template);
  qz::shell::ShellConfig config = qz::desktop_shell_config(support);
  config.single_instance.reset();
  config.tray.reset();
  config.on_started = [] {
    qz::shell::set_ready();
    WebKitWebView* view = find_view();
    if (view == nullptr) {
      std::fprintf(stderr, "no web view\n");
      qz::shell::request_exit(1);
      return;
    }
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "benchEcho", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::benchEcho", G_CALLBACK(on_echo), nullptr);
  };
  config.on_load_finished = [start = config.start_url](const std::string&) {
    // The handler reaches documents loaded after it was added: the first
    // load may have begun before.
    if (++loads == 1) {
      qz::shell::navigate(start);
      return;
    }
    if (loads != 2) return;
    qz::shell::eval_in_page(timing_script(), [](bool ok, std::string text) {
      const json result = json::parse(text, nullptr, false);
      if (!ok || result.is_discarded() || !result.contains("invoke")) {
        std::fprintf(stderr, "timing failed: %s\n", text.c_str());
        qz::shell::request_exit(1);
        return;
      }
      const double invoke_ms = median(result["invoke"].get<std::vector<double>>());
      const double echo_ms = median(result["echo"].get<std::vector<double>>());
      std::printf("page round trip, median of %d batch means of %d calls (version %s):\n", batches, calls,
                  result["version"].dump().c_str());
      std::printf("  invoke('plugin:app|version') %.1f us\n  bare script-message reply     %.1f us\n", invoke_ms * 1000,
                  echo_ms * 1000);
      std::printf("  ratio %.2f (goal <= 2)\n", echo_ms > 0 ? invoke_ms / echo_ms : 0);
      qz::shell::request_exit(0);
    });
  };
  if (auto error = qz::shell::load_shell(module)) {
    std::fprintf(stderr, "%s\n", error->c_str());
    return 1;
  }
  const qz::shell::RunOutcome outcome = qz::shell::run_shell(config);
  if (outcome.start_error) std::fprintf(stderr, "%s\n", outcome.start_error->c_str());
  std::fflush(stdout);
  std::error_code ignored;
  fs::remove_all(support, ignored);
  // The web processes' callbacks may still run: no static destructors.
  ::_exit(outcome.start_error ? 1 : outcome.status);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  int status = 2;
  if (mode == "pss") status = run_pss(argc, argv);
  if (mode == "invoke") status = run_invoke(argc, argv);
  if (status == 2)
    std::fprintf(stderr, "usage: %s pss HUB BARE DIR [SETTLE_S] [ROUNDS] | invoke MODULE [BATCHES] [CALLS]\n", argv[0]);
  return status;
}
