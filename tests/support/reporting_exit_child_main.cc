// A program that starts error reporting against the DSN of an environment
// file, logs lines that become events (each with a path and a credential,
// so that scrubbing them runs every kind of pattern), and returns from main
// while the client still has events to scrub and send. Tests run it to see that the
// process ends cleanly (exit status 0, no signal, no sanitizer report).
//
//   qz_reporting_exit_child <data-dir> <env-file> <lines>
//
// Exit status 2 for bad arguments, 3 when reporting did not start.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/error_reporting/init.h"
#include "core/log/logging.h"
#include "core/util/timing.h"

namespace {

// Two letters per line number: the capture groups messages without their
// digits and skips one contained in another, so only letters of equal
// length keep every line its own event.
std::string letters(int n) { return {static_cast<char>('a' + n / 26 % 26), static_cast<char>('a' + n % 26)}; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::filesystem::path data_dir = argv[1];
  const std::filesystem::path env_file = argv[2];
  const int lines = std::atoi(argv[3]);
  // The test looks at what arrived, never at how fast: the exit waits for
  // the queue however slow the machine.
  qz::waits().error_report_flush = std::chrono::minutes(2);
  qz::init_error_reporting(env_file, data_dir);
  if (qz::error_reporting_client() == nullptr) return 3;
  for (int i = 0; i < lines; ++i) {
    (void)qz::write_log(data_dir, "hub.start",
                        fmt::format("step {} failed: cannot open /Users/alice/{}.yml with token={}", letters(i),
                                    letters(i), letters(i)));
  }
  return 0;
}
