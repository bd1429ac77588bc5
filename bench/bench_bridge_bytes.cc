// The window's loop thread carrying one page call that holds a download's
// bytes to the dispatcher, on a display (bench/bridge_bytes.sh builds it
// against a tree's shell module and runs it under xvfb-run).
//
//   qz_bench_bridge_bytes MODULE [MIB]
//
// Loads the shell module MODULE, shows a blank page on the asset scheme, has
// the page build an array of MIB (16) MiB of byte values and then call
// `save_download_command` with it through the bridge, as the Hub's page
// does. The dispatcher takes the arguments' text as the application's does
// (it keeps its own string: a copy where the shell lends the text, the text
// itself where the shell hands it over) and answers null at once. Prints one
// JSON line:
//   main_cpu_ms     CPU time of the loop's thread from the page's call to the
//                   dispatcher's return
//   stall_ms        the longest the loop went without running its 1 ms timer
//                   over the same span (what the user sees as a frozen window)
//   args_mib        the size of the arguments' text the dispatcher got
//   hwm_growth_mib  growth of this process's peak resident set (VmHWM) from
//                   before the call to the dispatcher's return
// The page's own work (building the array, writing its JSON) runs in the web
// process and is not counted.
#include <glib.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "shell/shell.h"

namespace {

namespace fs = std::filesystem;
namespace shell = qz::shell;

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

double monotonic_ms() { return g_get_monotonic_time() / 1e3; }

// VmHWM of this process, in MiB.
double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

struct Run {
  int mib = 16;
  double cpu_at_call = 0, hwm_at_call = 0;
  double cpu_ms = -1, hwm_growth = 0, args_mib = 0;
  // The loop's heartbeat while the call travels.
  bool beating = false;
  double last_beat = 0, longest_gap = 0, gap_at_dispatch = -1;
} run;

gboolean beat(gpointer) {
  const double now = monotonic_ms();
  if (now - run.last_beat > run.longest_gap) run.longest_gap = now - run.last_beat;
  run.last_beat = now;
  return run.beating ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void call_with_bytes() {
  const std::string body =
      "await window.quorvelBridge.invoke('save_download_command', "
      "{ filename: 'bench.bin', contents: window.bytes }); return null;";
  run.beating = true;
  run.last_beat = monotonic_ms();
  g_timeout_add(1, beat, nullptr);
  run.hwm_at_call = peak_rss_mib();
  run.cpu_at_call = thread_cpu_ms();
  shell::eval_in_page(body, [](bool ok, std::string text) {
    run.beating = false;
    std::printf("{\"ok\":%s,\"main_cpu_ms\":%.1f,\"stall_ms\":%.1f,\"args_mib\":%.1f,\"hwm_growth_mib\":%.1f%s%s}\n",
                ok && run.cpu_ms >= 0 ? "true" : "false", run.cpu_ms, run.gap_at_dispatch, run.args_mib, run.hwm_growth,
                ok ? "" : ",\"error\":", ok ? "" : ("\"" + text + "\"").c_str());
    std::fflush(stdout);
    shell::request_exit(0);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODULE [MIB]\n", argv[0]);
    return 2;
  }
  if (argc > 2) run.mib = std::atoi(argv[2]);
  if (auto error = shell::load_shell(argv[1])) {
    std::fprintf(stderr, "%s\n", error->c_str());
    return 1;
  }
  char folder_template[] = "/tmp/qz-bench-bridge-XXXXXX";
  const fs::path folder = ::mkdtemp(folder_template);

  shell::ShellConfig config;
  config.app = {.name = "bench", .version = "0.0.0", .identifier = "bench.bridge"};
  config.window.title = "bench";
  config.asset_scheme = "qzbench";
  config.start_url = "qzbench://localhost/index.html";
  config.website_data_dir = folder / "web";
  config.store_dir = folder / "web";
  config.serve_asset = [](const std::string&) {
    return shell::AssetReply{200, {{"Content-Type", "text/html"}}, "<!doctype html><title>bench</title>"};
  };
  config.admit = [](const std::string&, const std::string&, const std::string&) {
    return std::optional<std::string>();
  };
  // `auto&&`: a lent text (const reference) is copied, a handed-over one
  // moved, as the application's dispatcher does with each.
  config.dispatch = [](const std::string&, auto&& args, const std::string&, shell::Reply reply) {
    std::string owned(std::forward<decltype(args)>(args));
    run.cpu_ms = thread_cpu_ms() - run.cpu_at_call;
    run.hwm_growth = peak_rss_mib() - run.hwm_at_call;
    run.args_mib = owned.size() / 1048576.0;
    beat(nullptr);
    run.gap_at_dispatch = run.longest_gap;
    reply({true, "null"});
  };
  config.on_started = [] { shell::set_ready(); };
  static bool loaded = false;
  config.on_load_finished = [](const std::string&) {
    if (loaded) return;
    loaded = true;
    const std::string build = "window.bytes = Array.from({ length: " + std::to_string(run.mib) +
                              " * 1048576 }, (_, i) => i & 255); return window.bytes.length;";
    shell::eval_in_page(build, [](bool ok, std::string text) {
      if (!ok) {
        std::fprintf(stderr, "the page could not build its bytes: %s\n", text.c_str());
        shell::request_exit(1);
        return;
      }
      call_with_bytes();
    });
  };
  const shell::RunOutcome outcome = shell::run_shell(config);
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (outcome.start_error) std::fprintf(stderr, "%s\n", outcome.start_error->c_str());
  std::fflush(stdout);
  // The web processes' callbacks may still run: no static destructors.
  ::_exit(outcome.start_error ? 1 : outcome.status);
}
