/*
 * Reads the command line, picks one mode and runs it to the process's exit status. cli_main notes
 * the executable first, then switches on select_cli_mode: help and version print a text and
 * return, while the other modes hand over to their own entry functions. The update and detached
 * modes set where their failure texts point before they start, so that it holds for the whole run.
 */
#include "app/cli.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/desktop.h"
#include "app/headless.h"
#include "app/update_listener_mode.h"
#include "core/log/logging.h"
#include "core/platform/app_binary.h"
#include "core/platform/build_config.h"
#include "core/platform/build_settings.h"
#include "core/platform/host_platform.h"
#include "core/updater/update_cli.h"
#include "core/util/stderr.h"
#include "core/util/timing.h"

namespace qz {
namespace {

// One usage line whose second part starts at the given 1-based column.
std::string columns(std::string_view first, std::size_t column, std::string_view second) {
  // Pads the first part to column - 1 characters: "  quorvel-hub" has 13, so for column 35 it gets
  // 21 spaces and the second part starts after 34. A first part that already fills the space is
  // kept whole and the second follows it without a gap.
  std::string line(first);
  if (line.size() < column - 1) line.resize(column - 1, ' ');
  line += second;
  line += '\n';
  return line;
}

bool any_arg(const std::vector<std::string>& args, std::string_view a, std::string_view b = {}) {
  // An empty b means that there is no second spelling; it is not compared, or an empty argument
  // would match it.
  return std::any_of(args.begin(), args.end(),
                     [&](const std::string& arg) { return arg == a || (!b.empty() && arg == b); });
}

void write_stdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// "quorvel-hub v0.3.9\n".
std::string version_line() { return fmt::format("{} {}\n", PROGRAM_NAME, RELEASE_VERSION); }

}  // namespace

CliMode select_cli_mode(const std::vector<std::string>& args) {
  // The first match decides, wherever it stands: "--detached update" selects update. What matches
  // nothing, such as a mistyped option, is no error and opens the desktop app.
  if (any_arg(args, "--help", "-h")) return CliMode::help;
  if (any_arg(args, "--version", "-V")) return CliMode::version;
  if (any_arg(args, "update")) return CliMode::update;
  if (any_arg(args, "--update-listener")) return CliMode::update_listener;
  if (any_arg(args, "--detached")) return CliMode::detached;
  return CliMode::desktop;
}

bool has_check_flag(const std::vector<std::string>& args) { return any_arg(args, "--check"); }

std::string usage_text() {
  std::string t;
  t += fmt::format("Quorvel Hub {} \u2014 desktop app + headless launcher for the Tarvex Hub\n", RELEASE_VERSION);
  t += "\n";
  t += "USAGE:\n";
  t += columns("  quorvel-hub", 35, "Launch the desktop app (requires a graphical session)");
  t += columns("  quorvel-hub --detached", 35, "Start the Hub stack headless (no display needed) and exit");
  t += columns("  quorvel-hub update [--check]", 35, "Install (or just check for) desktop + stack updates");
  t += columns("  quorvel-hub --help | -h", 35, "Show this help");
  t += columns("  quorvel-hub --version | -V", 35, "Show the version");
  t += "\n";
  t += "NO GRAPHICAL SESSION? (SSH, servers, CI, agents)\n";
  t += "  The Hub itself runs in Docker and does not need a display.\n";
  t += columns("    quorvel-hub --detached", 35, "one-shot headless start of the Hub stack");
  t += columns("    qzhub --help", 35, "full CLI: lifecycle, status, logs, pairing,");
  // An empty first part is padded to 34 spaces, which continues the description of the line above.
  t += columns("", 35, "models, and app management");
  t += "  `qzhub` ships with this package and is also available via `npm install -g qz-hub`.\n";
  t += "\n";
  t += "ENVIRONMENT (developer stack override):\n";
  t += columns("  QZ_HUB_STACK_DEV=1", 39, "Attach to an externally managed compose stack");
  // The path variables need the wider column: with its indent the compose one has 38 characters,
  // and at column 39 its description would follow without a space.
  t += columns("  QZ_HUB_STACK_DEV_COMPOSE_PATH=<path>", 44, "Compose file of that stack");
  t += columns("  QZ_HUB_STACK_DEV_ENV_PATH=<path>", 44, "Env file of that stack");
  t += "\n";
  t += fmt::format("Docs: {}\n", CLI_DOCS_URL);
  return t;
}

namespace {

// The modes a user runs from a terminal, where no tray opens the log: their
// failures name the log file instead. On macOS they keep the tray's wording.
void point_failures_at_the_log_file() {
  if (host_platform() == HostPlatform::linux_host) set_failure_log_pointer(FailureLogPointer::log_file);
}

}  // namespace

int cli_main(int argc, char** argv) {
  // Record the executable as it was started, before anything can replace it.
  (void)started_binary();
#if QZ_TEST_SEAMS
  // The window tests hold an xdg-open for as long as they choose: with a wait
  // longer than the test, whatever still waited for it would stand still.
  if (const char* wait = std::getenv("QZ_TEST_OPENER_WAIT_MS"); wait != nullptr && *wait != '\0')
    waits().opener_wait = Millis{std::strtoll(wait, nullptr, 10)};
#endif

  // Drops the program path; with argc 0 the min keeps the start of the range from passing its end.
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  switch (select_cli_mode(args)) {
    case CliMode::help:
      write_stdout(usage_text());
      return 0;
    case CliMode::version:
      write_stdout(version_line());
      return 0;
    case CliMode::update: {
      point_failures_at_the_log_file();
      // A value is the exit status itself; an error is a text for standard error, with status 1.
      auto status = run_update_cli(has_check_flag(args));
      if (status) return *status;
      write_stderr_line(status.error() + "\n");
      return 1;
    }
    case CliMode::update_listener:
      return run_update_listener_mode();
    case CliMode::detached:
      point_failures_at_the_log_file();
      return run_headless_start();
    // Gives no status back, so control leaves the switch and the process ends with 0.
    case CliMode::desktop:
      run_desktop_app();
  }
  return 0;
}

}  // namespace qz
