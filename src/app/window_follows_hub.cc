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
  const std::optional<std::string> url = window.url ? window.url() : std::nullopt;
  if (!url || !is_disowned_hub_page(*url)) return false;
  const std::uint16_t api_port = read_api_port(default_env_path());
  if (is_off_hub_loopback_page(*url)) {
    write_default_log("desktop.window",
                      fmt::format("The window showed {}, which is no longer the Hub's port (API_PORT is {} now); it "
                                  "goes back to the start page, which opens the Hub there.",
                                  address_for_log(*url), api_port));
  } else if (recorded_hub_page(*url) == RecordedHubPort::not_running) {
    // Stopped, paused, restarting or removed: whatever answers there now,
    // the Hub's own container is down.
    write_default_log("desktop.window",
                      fmt::format("The window showed {}, but the Hub's container is not running. It goes back to the "
                                  "start page, which opens the Hub once it runs.",
                                  address_for_log(*url)));
  } else if (recorded_hub_page(*url) == RecordedHubPort::published) {
    // The engine's last word stands no longer: the Hub's API stopped
    // answering there while the engine says nothing.
    write_default_log("desktop.window",
                      fmt::format("The window showed {}, but the Hub's API stopped answering there while Docker "
                                  "gives no answer: whatever answers there now is not taken for the Hub. It goes "
                                  "back to the start page, which opens the Hub once Docker shows it running.",
                                  address_for_log(*url)));
  } else {
    write_default_log("desktop.window",
                      fmt::format("The window showed {}, but no running Hub container publishes port {}: what "
                                  "answers there is another program. It goes back to the start page, which opens "
                                  "the Hub once it runs.",
                                  address_for_log(*url), api_port));
  }
  if (window.to_start_page) window.to_start_page();
  return true;
}

}  // namespace qz
