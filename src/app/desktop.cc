#include "app/desktop.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/auto_start_task.h"
#include "app/browser_opening.h"
#include "app/desktop_lifecycle.h"
#include "app/desktop_setup.h"
#include "app/headless.h"
#include "app/health_poller.h"
#include "app/main_window.h"
#include "app/native_dispatch.h"
#include "app/quit.h"
#include "app/tray_menu.h"
#include "app/window_follows_hub.h"
#include "core/commands/managed_state.h"
#include "core/commands/permission.h"
#include "core/error_reporting/client.h"
#include "core/error_reporting/init.h"
#include "core/host/navigation.h"
#include "core/hub_manager/hub_start.h"
#include "core/hub_manager/own_hub.h"
#include "core/hub_manager/stack_origin.h"
#include "core/log/logging.h"
#include "core/platform/app_binary.h"
#include "core/platform/app_icons.h"
#include "core/platform/build_settings.h"
#include "core/platform/deep_links.h"
#include "core/platform/embedded_assets.h"
#include "core/platform/on_disk_version.h"
#include "core/platform/paths.h"
#include "core/platform/plugin_settings.h"
#include "core/platform/security_policy.h"
#include "core/runtime/runtime.h"
#include "core/updater/relaunch.h"
#include "core/updater/restart_state.h"
#include "core/updater/update_mend.h"
#include "core/util/stderr.h"
#include "core/util/timing.h"

namespace qz {
namespace {

constexpr int FAILURE_STATUS = 101;
constexpr std::size_t CONTEXT_STACK_BYTES = std::size_t{8} << 20;
// The module's file, beside the executable.
constexpr const char* SHELL_MODULE = "libquorvel-hub-shell.so";

// Ends the process at once: the shell's threads and the web processes'
// callbacks may still run, so static destructors must not. Log entries are
// in their file already; queued error reports get their short wait.
[[noreturn]] void end_process(int status) {
  if (ReportingClient* client = error_reporting_client()) (void)client->flush(waits().error_report_flush);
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

// No display: the one line also names the headless start, which needs none.
std::string start_failure_line(const std::string& error) {
  std::string line = fmt::format("error while running Quorvel Hub Desktop: {}", error);
  if (error.starts_with("cannot open display"))
    line += " (no graphical session: start the Hub headless with `quorvel-hub --detached`)";
  return line;
}

// Told once per message and page: a page that asks without end is told
// about a while (64 messages), not for ever.
void log_once_per_page(const std::string& current_url, const std::string& message) {
  static std::mutex mu;
  static std::string page;
  static std::set<std::string> told;
  {
    std::lock_guard lock(mu);
    if (current_url != page) {
      page = current_url;
      told.clear();
    }
    if (told.size() >= 64 || !told.insert(message).second) return;
  }
  write_default_log("desktop.navigation", message);
}

// An address the navigation rule refused and the window would not open
// (nobody clicked for it while a frame of another site was in the page, or
// the click was made for something else): logged, once per address, reason
// and page, as scheme, host, port and path only, since the rest may carry a
// token. Only a request whose referrer names another site is told as a
// frame's: one without is any page's.
void log_unasked_opening(const std::string& current_url, const std::string& target_url,
                         shell::RefusedNavigation refused) {
  const std::string shown = address_for_log(target_url);
  std::string message;
  switch (refused) {
    case shell::RefusedNavigation::report_spent:
      message = fmt::format(
          "A page asked to open {} in the browser after a click that had opened another address already; it was not "
          "opened.",
          shown);
      break;
    case shell::RefusedNavigation::report_elsewhere:
      message = fmt::format(
          "A frame of another site asked to open {} in the browser after a click or key press made outside it; it "
          "was not opened.",
          shown);
      break;
    case shell::RefusedNavigation::report_unclaimed:
      message = fmt::format(
          "A page asked to open {} in the browser after a click or key press that did not start it; it was not "
          "opened.",
          shown);
      break;
    default:
      message = fmt::format("A page asked to open {} in the browser without a click; it was not opened.", shown);
      break;
  }
  log_once_per_page(current_url, message);
}

// A move of the window that the shell held back (the page holds a frame of
// another site, and nothing of the user's asked for it), to an address the
// window would show: logged as the refused ones are.
void log_unasked_move(const std::string& current_url, const std::string& target_url, shell::UnaskedMove who) {
  const std::string shown = address_for_log(target_url);
  log_once_per_page(current_url,
                    who == shell::UnaskedMove::by_other_site
                        ? fmt::format("A frame of another site asked to move the window to {} without a click or key "
                                      "press in it; the window stays on its page.",
                                      shown)
                        : fmt::format("A page asked to move the window to {} without a click or key press that "
                                      "started it; the window stays on its page.",
                                      shown));
}

// The page's process ended and the shell loads the page again: said with
// the address as the log shows addresses (its query may carry a token).
std::string page_process_end_message(const shell::PageProcessEnd& end) {
  const long long pause_s = std::chrono::ceil<std::chrono::seconds>(end.reload_after).count();
  return fmt::format("The page's process ended ({}) while the window showed {}; the page loads again {}.", end.reason,
                     address_for_log(end.url), pause_s == 0 ? std::string("now") : fmt::format("in {} s", pause_s));
}

// The window exists once the loop runs; setup and the listeners only run
// after that.
std::atomic<bool> window_up{false};
// Shared by the tray's handler and the window's close listener.
const TrayMenuHandles& tray_handles() {
  static const TrayMenuHandles handles;
  return handles;
}

MainWindow shell_main_window() {
  return MainWindow{
      .state = []() -> std::optional<shell::WindowState> {
        if (!window_up.load()) return std::nullopt;
        return shell::window_state();
      },
      .move = [](int x, int y) { shell::move_window(x, y); },
      .resize =
          [](std::uint32_t width, std::uint32_t height) {
            constexpr std::uint32_t widest = std::numeric_limits<int>::max();
            shell::resize_window(static_cast<int>(std::min(width, widest)), static_cast<int>(std::min(height, widest)));
          },
      .show = [] { shell::show_window(); },
      .hide = [] { shell::hide_window(); },
      .load_settings = []() -> std::optional<nlohmann::json> {
        const std::optional<std::string> text = shell::load_settings();
        if (!text) return std::nullopt;
        nlohmann::json store = nlohmann::json::parse(*text, nullptr, false);
        if (store.is_discarded()) return std::nullopt;
        return store;
      },
      .save_settings = [](const nlohmann::json& entries) { shell::save_settings(entries.dump()); },
  };
}

std::string start_page_url() { return std::string(ASSET_ORIGIN) + "/index.html"; }

// Later, and on the window's thread: a navigation's own verdict may ask for
// it while the window is deciding that navigation.
void send_window_to_start_page() {
  runtime::app_runtime().spawn([] { shell::navigate(start_page_url()); });
}

// The window as the Hub's port follows it.
FollowedWindow followed_window() {
  return FollowedWindow{.url = []() -> std::optional<std::string> {
                          const std::optional<shell::WindowState> state = shell_main_window().state();
                          if (!state) return std::nullopt;
                          return state->url;
                        },
                        .to_start_page = send_window_to_start_page};
}

// When the window's document was committed, on the record's clock
// (own_hub_moment): only the engine's listings asked since then speak for
// it of their own. Written on the window's thread as each document of the
// window commits, before any call of it arrives.
std::atomic<std::uint64_t> DOCUMENT_LOAD_BEGAN{0};

// A document of the window was committed at `url`. On the Hub API's port it
// is judged at once by the engine's last answer and the sockets that hold
// the port now (own_hub.h): a page loaded in the moment between the Hub's
// container going away and the next cycle of the poller finds other
// sockets there, or none, and gets nothing; the Hub's own page calls at once,
// however slow the engine is. The engine is asked all the same (off the
// window's thread), and its answer corrects the record; only where the
// kernel cannot vouch for the page do its calls wait for that listing
// (calls_wait). Taken at the commit, not when a navigation is let through:
// a navigation held back or refused (a frame of another site that moves
// the window again and again) never replaces the shown document, and must
// not keep moving the moment its calls wait for.
void note_document_committed(const std::string& url) {
  const std::uint64_t moment = own_hub_moment();
  // Only such a document reads the moment.
  if (!hub_page_verdict(url, moment)) return;
  DOCUMENT_LOAD_BEGAN.store(moment);
  // One asker at a time, on a thread of its own (the blocking pool may be
  // busy with long work): a load that comes while it asks has it ask once
  // more. Each answer lets the waiting calls be asked about again
  // (set_own_hub_answered_hook).
  static std::atomic<bool> asking{false};
  static std::atomic<bool> again{false};
  again.store(true);
  if (asking.exchange(true)) return;
  std::thread([] {
    pthread_setname_np(pthread_self(), "qz-load-ask");
    do {
      while (again.exchange(false)) (void)ask_own_hub_ports();
      asking.store(false);
    } while (again.load() && !asking.exchange(true));
  }).detach();
}

// A reload of the Hub's page, or a move inside it, after its port moved:
// logged as the log shows addresses.
void reload_goes_to_start_page(const std::string& target_url) {
  write_default_log("desktop.navigation",
                    fmt::format("The window would show {} again, whose port is no longer the Hub's; it goes back to "
                                "the start page instead.",
                                address_for_log(target_url)));
  send_window_to_start_page();
}

// Every argument may be offered: what is not a link is dropped there.
void offer_deep_link(const std::string& arg) {
  handle_deep_link(arg, pending_deep_links(),
                   DeepLinkShell{.show_main_window = [] { show_main_window(shell_main_window()); },
                                 .emit_event = [](const std::string& event,
                                                  const std::string& payload) { shell::emit_event(event, payload); }});
}

const DesktopLinks& desktop_links() {
  static const DesktopLinks links{
      .window = shell_main_window(),
      .request_exit = [](int status) { shell::request_exit(status); },
      .window_hidden =
          [] {
            tray_handles().window_visible->store(false);
            shell::set_tray_items({{.id = std::string(TRAY_SHOW_HIDE), .label = std::string(TRAY_TEXT_SHOW)}});
          },
      .tray_host_registered = shell::tray_host_registered,
      .locate_program = locate_app_program,
      .relaunch = relaunch_app,
      .installed_version_differs = [] { return on_disk_version_state(build_version()).differs; },
      .handle_deep_link = offer_deep_link,
  };
  return links;
}

const TrayServices& tray_services() {
  static const TrayServices services = [] {
    TrayServices made = desktop_tray_services();
    made.save_window_geometry = [] { save_window_geometry(desktop_links().window); };
    return made;
  }();
  return services;
}

// The tray's items that act on the Hub's side (start, stop, the logs, the
// Portal, the tunnel token) wait until setup has returned, as the page's
// native calls do: a start must not run while the data folder is still
// being prepared. Showing, hiding and quitting act at once. The health
// poller's watchdog waits at the same gate.
struct TrayGate {
  std::mutex mu;
  bool open = false;
  std::vector<std::string> held;
};
TrayGate& tray_gate() {
  static TrayGate* const gate = new TrayGate();
  return *gate;
}

void on_tray_item(const std::string& id) {
  if (id != TRAY_SHOW_HIDE && id != TRAY_QUIT) {
    TrayGate& gate = tray_gate();
    std::lock_guard lock(gate.mu);
    if (!gate.open) {
      gate.held.push_back(id);
      return;
    }
  }
  handle_tray_menu_event(id, tray_services(), tray_handles(),
                         desktop_hub_paths().value_or(default_hub_paths(hub_data_dir())));
}

// Setup has returned: the page's calls run, then the held tray items, in
// the order they were chosen. None of them needs the window's thread.
void open_after_setup() {
  shell::set_ready();
  std::vector<std::string> held;
  {
    TrayGate& gate = tray_gate();
    std::lock_guard lock(gate.mu);
    gate.open = true;
    held.swap(gate.held);
  }
  for (const std::string& id : held)
    handle_tray_menu_event(id, tray_services(), tray_handles(),
                           desktop_hub_paths().value_or(default_hub_paths(hub_data_dir())));
}

// Files shipped beside the executable are looked for from its folder.
Result<fs::path> desktop_resource_dir() {
  Result<fs::path> exe = resolve_running_executable();
  if (!exe) return exe.error_value();
  return exe->has_parent_path() ? exe->parent_path() : fs::path(".");
}

SetupHooks setup_hooks() {
  return SetupHooks{
      .window = shell_main_window(),
      .resource_dir = desktop_resource_dir,
      .launch_args = launch_args(),
      .start_health_poller =
          [](const HubPaths& paths, bool stack_dev) {
            start_tray_health_poller(HealthPollerSetup{
                .paths = paths,
                .stack_dev = stack_dev,
                // While Quit waits the status line is Quit's (quit.h).
                .set_items =
                    [](const std::vector<shell::TrayItemUpdate>& updates) {
                      set_tray_items_beside_quit([](const auto& u) { shell::set_tray_items(u); }, updates);
                    },
                .after_cycle = [] { (void)follow_hub_port(followed_window()); },
                // The watchdog waits for setup as the tray's Hub items do.
                .setup_returned =
                    [] {
                      TrayGate& gate = tray_gate();
                      std::lock_guard lock(gate.mu);
                      return gate.open;
                    },
                // This folder's own Hub answers: its containers hold the
                // volumes, which become this folder's if they are not yet.
                .own_hub_answers = [paths] { mark_volumes_this_folder_holds_soon(paths, runtime::app_runtime()); }});
          },
      .spawn_update_listener = spawn_update_listener,
      .start_auto_start = [](const HubPaths& paths,
                             bool traefik_changed) { start_auto_start_task(paths, traefik_changed); },
      .handle_deep_link = offer_deep_link,
  };
}

}  // namespace

shell::ShellConfig desktop_shell_config(const std::filesystem::path& app_support) {
  shell::ShellConfig config;
  config.app = {.name = std::string(PACKAGE_INFO.name),
                .version = std::string(PACKAGE_INFO.version),
                .identifier = std::string(APP_IDENTIFIER)};
  // A later launch hands its arguments over and ends; its own thread may
  // block on the version check.
  config.single_instance =
      shell::SingleInstance{.identifier = std::string(APP_IDENTIFIER),
                            .args = launch_args(),
                            .cwd = launch_cwd(),
                            .on_second_launch = [](const std::vector<std::string>& args, const std::string& cwd) {
                              on_second_instance(desktop_links(), args, cwd);
                            }};
  const Result<fs::path> resources = desktop_resource_dir();
  config.tray = tray_menu_settings(resources.ok() ? *resources : fs::path("."));
  config.tray->on_item = on_tray_item;
  config.window.label = "main";
  config.window.title = "Quorvel Hub";
  config.window.width = 1280;
  config.window.height = 800;
  config.window.min_width = 800;
  config.window.min_height = 600;
  config.window.background_rgb[0] = 0x04;
  config.window.background_rgb[1] = 0x16;
  config.window.background_rgb[2] = 0x20;
  config.window.icon_png = std::string(default_window_icon_png());
  config.asset_scheme = std::string(ASSET_SCHEME);
  config.start_url = start_page_url();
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
    // A loopback page is the Hub's only on the API port as it stands and
    // while the Hub's container publishes it: off it, or with the Hub gone,
    // whatever answers there is another program. Read from the record the
    // poller, the hand-over and the document's own load keep; admission
    // never waits on Docker.
    if (is_unproven_hub_page(top_url, DOCUMENT_LOAD_BEGAN.load()))
      return fmt::format("Command {} not allowed by ACL", key);
    Status admitted = admit_command(table, key, label, top_url);
    if (admitted.ok()) return std::nullopt;
    return admitted.error();
  };
  // A document on the Hub API's port that the kernel cannot vouch for
  // waits for the listing its load asked for before any of its calls is
  // admitted. Every listing that returns may speak for a document that
  // waits.
  set_own_hub_answered_hook([] { shell::release_waiting_calls(); });
  config.calls_wait = [](const std::string& top_url) {
    return hub_page_waits_for_listing(top_url, DOCUMENT_LOAD_BEGAN.load());
  };
  config.dispatch = native_command_dispatcher();
  // The page's restart command restarts the way a second launch does: it
  // saves the window and ends the process.
  set_restart_onto_installed_version([] { return restart_onto_installed_version(desktop_links()); });
  // Outside addresses open in the browser instead of replacing the Hub; the
  // shell says when one may not (a frame of another site could be moving the
  // window by itself).
  config.allow_navigation = [](const std::string& current_url, const std::string& target_url,
                               shell::RefusedNavigation refused) {
    const bool allowed = allow_webview_navigation(
        current_url, target_url,
        [&](const std::string& url) {
          // Off the window's thread: where no desktop takes the address over,
          // xdg-open runs the browser itself and keeps running.
          if (refused == shell::RefusedNavigation::open)
            open_in_browser(url);
          else if (refused != shell::RefusedNavigation::verdict_only)
            log_unasked_opening(current_url, url, refused);
        },
        [&] {
          if (refused != shell::RefusedNavigation::verdict_only) reload_goes_to_start_page(target_url);
        });
    return allowed;
  };
  config.on_unasked_move = log_unasked_move;
  config.on_load_committed = note_document_committed;
  config.log = [](const std::string& message) { write_default_log("desktop.window", message); };
  config.on_page_process_ended = [](const shell::PageProcessEnd& end) {
    write_default_log("desktop.window", page_process_end_message(end));
  };
  config.on_close_requested = [] { on_main_window_close(desktop_links()); };
  config.on_started = [] {
    window_up = true;
    // What a killed update left beside the bundle is mended off the window's
    // thread; it never holds up the setup.
    runtime::app_runtime().spawn_blocking(
        [] {
          mend_at_launch();
          return Ok{};
        },
        [](const Status&) {});
    // Whatever starts the Hub from now on may move its API port: the
    // window follows it.
    set_start_settled_listener([] { (void)follow_hub_port(followed_window()); });
    // The geometry before the first frame; the rest of setup runs Docker
    // for seconds at a first launch, off the window's thread, so that the
    // window paints its start page and answers the user and the window
    // manager meanwhile. Page calls stay held until setup has returned:
    // none is answered against a data folder that is not prepared yet.
    SetupHooks hooks = setup_hooks();
    if (Status placed = setup_desktop_window(hooks); !placed)
      fail(fmt::format("Failed to setup app: {}", placed.error()));
    std::thread setup([hooks = std::move(hooks)] {
      pthread_setname_np(pthread_self(), "qz-setup");
      if (Status set_up = setup_desktop_hub(hooks); !set_up)
        fail(fmt::format("Failed to setup app: {}", set_up.error()));
      open_after_setup();
    });
    setup.detach();
  };
  return config;
}

void run_desktop_app() {
  shell::ShellConfig config = context_on_startup_thread();
  const std::optional<fs::path> binary = running_executable_path();
  const fs::path module = binary ? binary->parent_path() / SHELL_MODULE : fs::path(SHELL_MODULE);
  if (auto error = shell::load_shell(module)) fail(fmt::format("error while running Quorvel Hub Desktop: {}", *error));
  // The runtime's workers exist before the first task is spawned.
  (void)runtime::app_runtime();
  // The deep-link slots the page's consume commands take from.
  manage_pending_states();
  shell::RunOutcome outcome = shell::run_shell(config);
  if (outcome.start_error) fail(start_failure_line(*outcome.start_error));
  end_process(outcome.status);
}

}  // namespace qz
