/*
 * Sends a desktop window back to the start page once the address it shows no longer counts as the
 * Hub's. The verdict comes from disowned_hub_page; the code here only asks the window for its
 * address, logs the reason and calls the window's own callback to navigate. It keeps no state of
 * its own, so each call asks for the address anew.
 */
#include "app/window_follows_hub.h"

#include <fmt/format.h>

#include "app/browser_opening.h"
#include "core/host/env_file.h"
#include "core/host/navigation.h"
#include "core/hub_manager/own_hub.h"
#include "core/log/logging.h"
#include "core/platform/paths.h"

namespace qz {

bool follow_hub_port(const FollowedWindow& window) {
  // Both an unset url callback and one that yields no address end as nullopt, which leaves why
  // empty and the window where it is.
  const std::optional<std::string> url = window.url ? window.url() : std::nullopt;
  const std::optional<DisownedHubPage> why = url ? disowned_hub_page(*url) : std::nullopt;
  if (!why) return false;
  // Read only after a verdict, since the port serves the log text alone and plays no part in the
  // decision.
  const std::uint16_t api_port = read_api_port(default_env_path());
  // Dereferencing url is valid here because why can hold a value only when url does.
  const std::string shown = address_for_log(*url);
  // The reason selects just the log message; every case breaks out to the same navigation below.
  switch (*why) {
    case DisownedHubPage::off_port:
      write_default_log("desktop.window",
                        fmt::format("The window showed {}, which is no longer the Hub's port (API_PORT is {} now); it "
                                    "goes back to the start page, which opens the Hub there.",
                                    shown, api_port));
      break;
    case DisownedHubPage::not_running:
      // Stopped, paused, restarting or removed: whatever answers there now,
      // the Hub's own container is down.
      write_default_log("desktop.window",
                        fmt::format("The window showed {}, but the Hub's container is not running. It goes back to "
                                    "the start page, which opens the Hub once it runs.",
                                    shown));
      break;
    case DisownedHubPage::not_published:
      write_default_log("desktop.window",
                        fmt::format("The window showed {}, but no running Hub container publishes port {}: what "
                                    "answers there is another program. It goes back to the start page, which opens "
                                    "the Hub once it runs.",
                                    shown, api_port));
      break;
    case DisownedHubPage::other_user:
      write_default_log("desktop.window",
                        fmt::format("The window showed {}, but a program of another user listens on port {} there: "
                                    "it is never taken for the Hub. It goes back to the start page, which opens the "
                                    "Hub once it runs.",
                                    shown, api_port));
      break;
    case DisownedHubPage::holders_gone:
      // The engine's last word stands no longer: what held the port when
      // it was given holds it no more, while the engine says nothing.
      write_default_log("desktop.window",
                        fmt::format("The window showed {}, but what listened on its port when Docker last showed the "
                                    "Hub there listens no more, while Docker gives no answer: whatever answers there "
                                    "now is not taken for the Hub. It goes back to the start page, which opens the "
                                    "Hub once Docker shows it running.",
                                    shown));
      break;
  }
  // The callback is optional: without it nothing navigates, yet the result is still true, so true
  // means the page was disowned, not that the window moved.
  if (window.to_start_page) window.to_start_page();
  return true;
}

}  // namespace qz
