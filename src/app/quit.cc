#include "app/quit.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/tray_menu.h"
#include "core/hub_manager/stack_work.h"
#include "core/log/logging.h"
#include "core/util/timing.h"

namespace qz {
namespace {

constexpr std::string_view kTarget = "desktop.tray";

// The Quit that waits, if one does. The lock also orders the status line's
// changes: Quit's text is handed to the shell under it, and so is every
// other caller's change once it has looked, so that none handed on before
// Quit's arrives after it.
struct QuitWait {
  std::mutex mu;
  std::string work;  // empty: no Quit waits
  // Set by whichever ends the app first, the wait or a second Quit, so that
  // the app is asked to end once.
  std::shared_ptr<std::atomic<bool>> ended;
};

QuitWait& quit_wait() {
  static QuitWait* wait = new QuitWait;
  return *wait;
}

}  // namespace

std::string quit_waiting_status(std::string_view work) {
  return fmt::format("Quitting once the {} has ended\u2026", work);
}

void quit_after_stack_work(runtime::Runtime& rt, const QuitLinks& links) {
  if (!links.request_exit) return;
  QuitWait& state = quit_wait();
  std::unique_lock lock(state.mu);
  if (!state.work.empty()) {
    // The user has seen that Quit waits and asks again: the app ends now,
    // and the log keeps what it cut off.
    const std::string work = std::exchange(state.work, std::string());
    const std::shared_ptr<std::atomic<bool>> ended = std::move(state.ended);
    lock.unlock();
    if (ended->exchange(true)) return;
    write_default_log(kTarget, fmt::format("Quit chosen again while the Hub's {} runs; quitting now, with the {} "
                                           "left unfinished.",
                                           work, work));
    links.request_exit(0);
    return;
  }
  const std::optional<std::string> work = stack_work_under_way();
  if (!work) {
    lock.unlock();
    links.request_exit(0);
    return;
  }
  state.work = *work;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  state.ended = ended;
  if (links.set_items) {
    links.set_items({{.id = std::string(TRAY_STATUS), .label = quit_waiting_status(*work), .enabled = std::nullopt}});
  }
  lock.unlock();
  if (links.hide_window) links.hide_window();
  const Millis limit = waits().quit_wait_limit;
  write_default_log(
      kTarget, fmt::format("Quit requested while the Hub's {} runs; the app ends once it has ended (at most {} s).",
                           *work, (limit.count() + 999) / 1000));
  rt.spawn_blocking([limit] { return wait_for_stack_work(limit); },
                    [request_exit = links.request_exit, work = *work, ended](Result<bool> waited) {
                      {
                        QuitWait& waiting = quit_wait();
                        std::lock_guard held(waiting.mu);
                        if (waiting.ended == ended) {
                          waiting.work.clear();
                          waiting.ended.reset();
                        }
                      }
                      // A second Quit ended the app already.
                      if (ended->exchange(true)) return;
                      // Whatever became of the wait, the user asked to quit.
                      write_default_log(
                          kTarget,
                          waited.ok() && *waited
                              ? fmt::format("The Hub's {} has ended; quitting.", work)
                              : fmt::format("The Hub's {} still runs; quitting without waiting longer.", work));
                      request_exit(0);
                    });
}

void set_tray_items_beside_quit(const TrayItemsSetter& set, std::vector<shell::TrayItemUpdate> updates) {
  if (!set) return;
  QuitWait& state = quit_wait();
  std::lock_guard lock(state.mu);
  if (!state.work.empty()) {
    for (shell::TrayItemUpdate& update : updates)
      if (update.id == TRAY_STATUS) update.label.reset();
  }
  set(updates);
}

}  // namespace qz
