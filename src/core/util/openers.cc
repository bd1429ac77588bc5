#include "core/util/openers.h"

#include <atomic>
#include <utility>

namespace qz {
namespace {

// The openers started and not yet ended, for this copy of the code.
std::atomic<std::size_t> running{0};

// The copy that starts them, when it is another one.
std::atomic<OpenerStart> delegate{nullptr};

}  // namespace

std::string openers_refusal() {
  return "not opened: " + std::to_string(MAX_RUNNING_OPENERS) + " earlier openings are still running";
}

Status start_opener(const std::string& program, const std::vector<std::string>& args, ChildWatch watch) {
  if (const OpenerStart start = delegate.load(); start != nullptr) return start(program, args, std::move(watch));
  if (running.fetch_add(1) >= MAX_RUNNING_OPENERS) {
    running.fetch_sub(1);
    return make_error(openers_refusal(), ErrorKind::transient);
  }
  // Freed before the caller hears of the end, so that a caller starting
  // another opening from there finds the place its own opener left.
  ChildWatch counted{.settled = std::move(watch.settled),
                     .ended = [ended = std::move(watch.ended)](const BriefRun& run) {
                       running.fetch_sub(1);
                       if (ended) ended(run);
                     }};
  const Status started = start_watched(program, args, waits().opener_wait, std::move(counted));
  if (!started.ok()) running.fetch_sub(1);
  return started;
}

void use_openers_of(OpenerStart start) { delegate.store(start == start_opener ? nullptr : start); }

}  // namespace qz
