#include "app/quit.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/hub_manager/stack_work.h"
#include "core/log/logging.h"
#include "core/util/timing.h"

namespace qz {

void quit_after_stack_work(runtime::Runtime& rt, const std::function<void(int status)>& request_exit) {
  if (!request_exit) return;
  const std::optional<std::string> work = stack_work_under_way();
  if (!work) {
    request_exit(0);
    return;
  }
  const Millis limit = waits().quit_wait_limit;
  write_default_log(
      "desktop.tray",
      fmt::format("Quit requested while the Hub's {} runs; the app ends once it has ended (at most {} s).", *work,
                  (limit.count() + 999) / 1000));
  rt.spawn_blocking([limit] { return wait_for_stack_work(limit); },
                    [request_exit, work = *work](Result<bool> ended) {
                      // Whatever became of the wait, the user asked to quit.
                      write_default_log(
                          "desktop.tray",
                          ended.ok() && *ended
                              ? fmt::format("The Hub's {} has ended; quitting.", work)
                              : fmt::format("The Hub's {} still runs; quitting without waiting longer.", work));
                      request_exit(0);
                    });
}

}  // namespace qz
