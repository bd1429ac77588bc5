#include "app/tray_menu.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/browser_opening.h"
#include "app/quit.h"
#include "core/host/env_file.h"
#include "core/host/open_path.h"
#include "core/hub_manager/app_containers.h"
#include "core/hub_manager/auto_start.h"
#include "core/hub_manager/hub_stop.h"
#include "core/hub_manager/stack_work.h"
#include "core/hub_manager/tunnel_token.h"
#include "core/log/logging.h"
#include "core/platform/app_icons.h"
#include "core/platform/build_settings.h"
#include "core/platform/resources.h"
#include "core/util/web_url.h"

namespace qz {
namespace {

runtime::Runtime& runtime_of(const TrayServices& services) {
  return services.runtime != nullptr ? *services.runtime : runtime::app_runtime();
}

void show_hide(const TrayServices& services, const TrayMenuHandles& handles) {
  std::atomic<bool>& visible = *handles.window_visible;
  const bool hide = visible.load();
  if (hide) {
    if (services.hide_window) services.hide_window();
  } else if (services.show_window) {
    services.show_window();
  }
  visible.store(!hide);
  if (services.set_items) {
    services.set_items({{.id = std::string(TRAY_SHOW_HIDE),
                         .label = std::string(hide ? TRAY_TEXT_SHOW : TRAY_TEXT_HIDE),
                         .enabled = std::nullopt}});
  }
}

// On the blocking pool: opening the folder makes and looks it up, which the
// window's thread, which delivers the menu's clicks, never waits for; the
// opening itself holds no thread. The dialog is shown from there, or from
// the opener's watch when the opener failed after the folder was handed to
// it; the shell hands it to the window's thread.
void view_logs(const TrayServices& services) {
  if (!services.open_logs_dir) return;
  const auto show = [show = services.show_error](const std::string& reason) {
    if (show) show(std::string(VIEW_LOGS_FAILED_TITLE), reason);
  };
  runtime_of(services).spawn_blocking([open = services.open_logs_dir, show] { return open(show); },
                                      [show](Result<std::optional<std::string>> opened) {
                                        // A job that threw or was dropped at the end has nothing to show.
                                        if (!opened.ok() || !opened->has_value()) return;
                                        show(**opened);
                                      });
}

// The address Account Management opens: QZ_CLOUD_URL of the stack's
// environment file (that file alone, one pair of quotes removed) when it is
// an http or https URL, written as it stands; else the built-in Portal URL.
std::string account_management_url(const fs::path& env_file) {
  const std::optional<std::string> configured = env_get(parse_env_file(env_file), "QZ_CLOUD_URL");
  if (configured) {
    std::string text = strip_quotes(*configured);
    const std::optional<WebUrl> url = parse_web_url(text);
    // The address is opened as the user wrote it: the parse only vets it.
    if (url && (url->scheme == "http" || url->scheme == "https")) return text;
  }
  return std::string(PORTAL_URL);
}

// The tasks behind Start Hub and Stop Hub, started on `rt`; their outcome
// goes to the log under the Hub data folder of `paths`.
void tray_start_task(runtime::Runtime& rt, HubPaths paths, HubStartJob start_hub) {
  if (!start_hub) start_hub = start_hub_blocking;
  const fs::path base = paths.data_dir;
  rt.spawn_blocking([paths, start_hub] { return start_hub(paths.compose_file, paths.env_file, paths.data_dir); },
                    [base](Result<Result<std::string>> outcome) {
                      if (!outcome.ok()) {
                        const std::string& why = outcome.error();
                        write_log(
                            base, "tray.start",
                            (runtime::describes_cancellation(why) ? fmt::format("start_hub task was cancelled: {}", why)
                                                                  : fmt::format("start_hub task panicked: {}", why)));
                      } else if (outcome->ok()) {
                        write_log(base, "tray.start", outcome->value());
                      } else {
                        write_log(base, "tray.start", fmt::format("Tray start request failed: {}", outcome->error()));
                      }
                    });
}

void tray_stop_task(runtime::Runtime& rt, HubPaths paths) {
  rt.spawn([paths] {
    const fs::path& base = paths.data_dir;
    // The stack's stop and the apps' stop are one stop: Quit waits for both.
    const StopClaim stopping;
    // stop_hub and stop_app_containers both answer success while Docker is
    // unavailable, so Stop Hub never leaves the user without the marker.
    const Result<std::string> stopped = stop_hub(paths.compose_file, paths.env_file);
    write_log(base, "tray.stop",
              stopped.ok() ? *stopped : fmt::format("Tray stop request failed: {}", stopped.error()));
    // Installed apps are stopped even when the stack's stop failed.
    const Result<std::optional<std::string>> apps = stop_app_containers(paths.data_dir, paths.compose_file);
    if (!apps.ok()) {
      write_log(base, "tray.stop", fmt::format("Managed app containers cleanup failed: {}", apps.error()));
    } else if (apps->has_value()) {
      write_log(base, "tray.stop", **apps);
    }
  });
}

}  // namespace

shell::TraySettings tray_menu_settings(const fs::path& resource_dir) {
  shell::TraySettings settings;
  settings.tooltip = "Quorvel Hub";
  // A tray host reads the image from its file, so the path must hold
  // wherever the host runs from.
  if (std::optional<fs::path> shipped = first_usable(resource_candidates(resource_dir, "icons/tray.png"))) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(*shipped, ec);
    settings.icon_path = (ec ? *shipped : absolute).string();
  }
  settings.icon_png = std::string(embedded_tray_icon_png());
  settings.items = {{std::string(TRAY_SHOW_HIDE), std::string(TRAY_TEXT_HIDE)},
                    {"", ""},
                    {std::string(TRAY_START_HUB), "Start Hub"},
                    {std::string(TRAY_STOP_HUB), "Stop Hub"},
                    {"", ""},
                    {std::string(TRAY_OPEN_PORTAL), "Account Management"},
                    {std::string(TRAY_VIEW_LOGS), "View Logs"},
                    {"", ""},
                    {std::string(TRAY_RESET_HUB), "Clear Tunnel Token (not full reset)"},
                    {"", ""},
                    {std::string(TRAY_STATUS), "Status: Checking\u2026"},
                    {std::string(TRAY_QUIT), "Quit"}};
  // Stop Hub waits for the poller's first answer; the status line only
  // ever shows text.
  settings.disabled = {std::string(TRAY_STOP_HUB), std::string(TRAY_STATUS)};
  settings.log = [](const std::string& message) { write_default_log("desktop.tray", message); };
  return settings;
}

TrayServices desktop_tray_services() {
  TrayServices services;
  services.set_items = [](const std::vector<shell::TrayItemUpdate>& updates) { shell::set_tray_items(updates); };
  services.show_window = [] { shell::show_window(); };
  services.hide_window = [] { shell::hide_window(); };
  // Off the tray's thread, which is the window's; a browser that cannot be
  // started is logged, and leaves nothing for the user to do here.
  services.open_url = [](const std::string& url) { open_in_browser(url); };
  services.open_logs_dir = [](std::function<void(const std::string&)> failed_later) -> std::optional<std::string> {
    const Status opened = open_logs_dir(std::move(failed_later));
    if (opened.ok()) return std::nullopt;
    return opened.error();
  };
  services.show_error = [](const std::string& title, const std::string& message) {
    shell::show_dialog({.kind = shell::DialogRequest::Kind::error, .title = title, .message = message});
  };
  services.confirm_tunnel_token_reset = [](const HubPaths& paths) {
    shell::show_dialog({.kind = shell::DialogRequest::Kind::warning,
                        .title = std::string(CLEAR_TUNNEL_TOKEN_CONFIRM_TITLE),
                        .message = std::string(CLEAR_TUNNEL_TOKEN_CONFIRM_MESSAGE),
                        .ok_label = std::string(CLEAR_TUNNEL_TOKEN_OK_LABEL),
                        .cancel_label = std::string(CLEAR_TUNNEL_TOKEN_CANCEL_LABEL)},
                       [paths](bool confirmed) {
                         confirm_tunnel_token_reset(confirmed, paths, [](const TunnelTokenClearing& outcome) {
                           shell::show_dialog({.kind = outcome.all_succeeded ? shell::DialogRequest::Kind::info
                                                                             : shell::DialogRequest::Kind::error,
                                               .title = std::string(CLEAR_TUNNEL_TOKEN_RESULT_TITLE),
                                               .message = outcome.text});
                         });
                       });
  };
  services.request_exit = [](int status) { shell::request_exit(status); };
  return services;
}

void handle_tray_menu_event(const std::string& id, const TrayServices& services, const TrayMenuHandles& handles,
                            const HubPaths& paths) {
  if (id == TRAY_QUIT) {
    if (services.save_window_geometry) services.save_window_geometry();
    // The stack keeps running: quitting the window is not stopping the Hub;
    // but a stop or start under way gets its bounded time to end, with the
    // window out of the way and the tray saying what the app waits for.
    quit_after_stack_work(runtime_of(services), {.request_exit = services.request_exit,
                                                 .hide_window =
                                                     [services, visible = handles.window_visible] {
                                                       if (!visible->exchange(false)) return;
                                                       if (services.hide_window) services.hide_window();
                                                       if (services.set_items) {
                                                         services.set_items({{.id = std::string(TRAY_SHOW_HIDE),
                                                                              .label = std::string(TRAY_TEXT_SHOW),
                                                                              .enabled = std::nullopt}});
                                                       }
                                                     },
                                                 .set_items = services.set_items});
  } else if (id == TRAY_SHOW_HIDE) {
    show_hide(services, handles);
  } else if (id == TRAY_START_HUB) {
    write_log(paths.data_dir, "tray.start", "Start Hub requested from the tray menu.");
    tray_start_task(runtime_of(services), paths, services.start_hub);
  } else if (id == TRAY_STOP_HUB) {
    write_log(paths.data_dir, "tray.stop", "Stop Hub requested from the tray menu.");
    tray_stop_task(runtime_of(services), paths);
  } else if (id == TRAY_OPEN_PORTAL) {
    if (services.open_url) services.open_url(account_management_url(paths.env_file));
  } else if (id == TRAY_VIEW_LOGS) {
    view_logs(services);
  } else if (id == TRAY_RESET_HUB) {
    if (services.confirm_tunnel_token_reset) services.confirm_tunnel_token_reset(paths);
  }
}

}  // namespace qz
