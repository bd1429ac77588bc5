#include "app/desktop.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/native_dispatch.h"
#include "core/commands/permission.h"
#include "core/log/logging.h"
#include "core/platform/app_binary.h"
#include "core/platform/build_settings.h"
#include "core/platform/embedded_assets.h"
#include "core/platform/paths.h"
#include "core/platform/security_policy.h"
#include "core/util/stderr.h"

namespace qz {
namespace {

constexpr int FAILURE_STATUS = 101;
constexpr std::size_t CONTEXT_STACK_BYTES = std::size_t{8} << 20;
// The module's file, beside the executable.
constexpr const char* SHELL_MODULE = "libquorvel-hub-shell.so";

// Ends the process at once: the shell's threads and the web processes'
// callbacks may still run, so static destructors must not.
[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

[[noreturn]] void fail(const std::string& line) {
  write_stderr_line(line);
  end_process(FAILURE_STATUS);
}

struct ContextJob {
  std::filesystem::path app_support;
  std::optional<shell::ShellConfig> config;
  std::string failure;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->config = desktop_shell_config(job->app_support);
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

// Builds the context on a named thread with an 8 MiB stack and waits for it
// at once: the permission tables it will hold are built with deep
// recursion, and the main thread's stack size is the user's setting.
shell::ShellConfig context_on_startup_thread() {
  ContextJob job{.app_support = app_support_dir(), .config = std::nullopt, .failure = {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_STACK_BYTES);
  pthread_t thread;
  const int error = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (error != 0) fail(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(error)));
  pthread_setname_np(thread, "qz-app-context");
  pthread_join(thread, nullptr);
  if (!job.config) {
    write_stderr_line(fmt::format("thread 'qz-app-context' failed: {}", job.failure));
    fail("failed to create the generated application context");
  }
  return std::move(*job.config);
}

// This launch's whole argv, program first, as the kernel holds it.
std::vector<std::string> launch_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\0', at), text.size());
    args.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

std::string launch_cwd() {
  std::error_code error;
  const fs::path cwd = fs::current_path(error);
  return error ? std::string() : cwd.string();
}

}  // namespace

shell::ShellConfig desktop_shell_config(const std::filesystem::path& app_support) {
  shell::ShellConfig config;
  config.app = {.name = "Quorvel Hub",
                .version = std::string(RELEASE_VERSION.substr(1)),
                .identifier = std::string(APP_IDENTIFIER)};
  // A later launch only brings the running window forward.
  config.single_instance = shell::SingleInstance{
      .identifier = std::string(APP_IDENTIFIER),
      .args = launch_args(),
      .cwd = launch_cwd(),
      .on_second_launch = [](const std::vector<std::string>&, const std::string&) { shell::show_window(); }};
  // The menu's items are the window's until the Hub's own arrive.
  config.tray =
      shell::TraySettings{.tooltip = "Quorvel Hub",
                          .icon_path = {},
                          .items = {{"show", "Show Quorvel Hub"}, {"", ""}, {"quit", "Quit"}},
                          .on_item =
                              [](const std::string& id) {
                                if (id == "show") shell::show_window();
                                if (id == "quit") shell::request_exit(0);
                              },
                          .log = [](const std::string& message) { write_default_log("desktop.tray", message); }};
  config.window.label = "main";
  config.window.title = "Quorvel Hub";
  config.window.width = 1280;
  config.window.height = 800;
  config.window.min_width = 800;
  config.window.min_height = 600;
  config.window.background_rgb[0] = 0x04;
  config.window.background_rgb[1] = 0x16;
  config.window.background_rgb[2] = 0x20;
  config.asset_scheme = std::string(ASSET_SCHEME);
  config.start_url = std::string(ASSET_ORIGIN) + "/index.html";
  config.website_data_dir = app_support / std::string(APP_IDENTIFIER);
  config.store_dir = config.website_data_dir;
  config.serve_asset = [assets = builtin_start_page_assets()](const std::string& path) {
    AssetResponse served = serve_embedded_asset(assets, SECURITY_SETTINGS, std::string(ASSET_ORIGIN) + path);
    return shell::AssetReply{served.status, std::move(served.headers), std::move(served.body)};
  };
  // A built-in pattern that does not parse ends the start-up thread, and with
  // it the process.
  Result<GrantedCommandTable> table = build_granted_command_table();
  if (!table.ok()) throw std::runtime_error(table.error());
  config.admit = [table = std::move(*table)](const std::string& key, const std::string& label,
                                             const std::string& top_url) -> std::optional<std::string> {
    Status admitted = admit_command(table, key, label, top_url);
    if (admitted.ok()) return std::nullopt;
    return admitted.error();
  };
  config.dispatch = native_command_dispatcher();
  // Closing hides the window; the application lives on (tray, Quit).
  config.on_close_requested = [] { shell::hide_window(); };
  config.on_started = [] { shell::set_ready(); };
  return config;
}

void run_desktop_app() {
  shell::ShellConfig config = context_on_startup_thread();
  const std::optional<fs::path> binary = running_executable_path();
  const fs::path module = binary ? binary->parent_path() / SHELL_MODULE : fs::path(SHELL_MODULE);
  if (auto error = shell::load_shell(module)) fail(fmt::format("error while running Quorvel Hub Desktop: {}", *error));
  shell::RunOutcome outcome = shell::run_shell(config);
  if (outcome.start_error) fail(fmt::format("error while running Quorvel Hub Desktop: {}", *outcome.start_error));
  end_process(outcome.status);
}

}  // namespace qz
