#include "core/hub_manager/app_containers.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/docker/docker_access.h"
#include "core/docker/docker_cli.h"
#include "core/hub_manager/compose.h"
#include "core/hub_manager/markers.h"
#include "core/hub_manager/stack_origin.h"
#include "core/hub_manager/stack_secrets.h"
#include "core/log/logging.h"
#include "core/util/files.h"
#include "core/util/text.h"

namespace qz {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Appends the ids of running containers carrying both labels to `ids`,
// skipping ids already there.
Status collect_running(const std::string_view (&labels)[2], std::vector<std::string>& ids) {
  Result<ProcessOutput> run =
      run_docker({"ps", "-q", "--filter", std::string(labels[0]), "--filter", std::string(labels[1])});
  if (!run.ok()) return with_context("Failed to list running app containers", run.error_value());
  if (!run->success()) {
    const std::string summary = child_output_summary(run->stdout_text(), run->stderr_text());
    return make_error(
        summary.empty() ? fmt::format("Listing running app containers failed with exit code {}.", exit_code_text(*run))
                        : fmt::format("Listing running app containers failed. {}", summary));
  }
  for (std::string& id : non_empty_lines(run->stdout_text())) {
    if (!contains(ids, id)) ids.push_back(std::move(id));
  }
  return ok_status();
}

void record_stopped(const fs::path& data_dir, const std::vector<std::string>& ids) {
  std::vector<std::string> recorded = read_apps_stopped_with_hub(data_dir);
  for (const std::string& id : ids) {
    if (!contains(recorded, id)) recorded.push_back(id);
  }
  std::string text;
  for (const std::string& id : recorded) text += id + "\n";
  // Replaced whole, so that a crash never leaves the record half written and
  // the ids of earlier stops are never lost.
  (void)write_file_atomic(data_dir / APPS_STOPPED_MARKER, text, 0644);
}

}  // namespace

std::vector<std::string> non_empty_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view piece = trim(text.substr(0, end));
    if (!piece.empty()) lines.emplace_back(piece);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string> read_apps_stopped_with_hub(const fs::path& data_dir) {
  const std::optional<std::string> bytes = read_file_or_none(data_dir / APPS_STOPPED_MARKER);
  if (!bytes || !is_valid_utf8(*bytes)) return {};
  return non_empty_lines(*bytes);
}

Result<std::optional<std::string>> stop_app_containers(const fs::path& data_dir, const fs::path& compose_file) {
  if (!docker_available()) return std::optional<std::string>();
  std::vector<std::string> ids;
  for (const auto* labels : {&APP_LABELS_CURRENT, &APP_LABELS_LEGACY}) {
    if (Status listed = collect_running(*labels, ids); !listed.ok()) return listed.error_value();
  }
  if (ids.empty()) return std::optional<std::string>();
  // The apps carry the same labels whichever Hub runs them: beside a stack
  // of another data folder they are that Hub's.
  if (const std::optional<std::string> other = stack_folder_to_leave(compose_file)) {
    return make_error(foreign_stack_text(
        *other, "Hub will not stop the app containers that run beside it; they can be stopped where it was started."));
  }

  // Recorded before the stop: a stop that fails half-way still leaves the
  // containers it did stop to be started again.
  record_stopped(data_dir, ids);

  std::vector<std::string> args{"stop"};
  args.insert(args.end(), ids.begin(), ids.end());
  Result<ProcessOutput> run = run_docker(args);
  if (!run.ok()) return with_context("Failed to stop running app containers", run.error_value());
  const std::string summary = child_output_summary(run->stdout_text(), run->stderr_text());
  if (!run->success()) {
    return make_error(
        summary.empty() ? fmt::format("Stopping running app containers failed with exit code {}.", exit_code_text(*run))
                        : fmt::format("Stopping running app containers failed. {}", summary));
  }
  return std::optional<std::string>(summary.empty()
                                        ? fmt::format("Stopped {} running app container(s).", ids.size())
                                        : fmt::format("Stopped {} running app container(s). {}", ids.size(), summary));
}

void restart_apps_stopped_with_hub(const fs::path& data_dir) {
  std::vector<std::string> ids = read_apps_stopped_with_hub(data_dir);
  remove_marker(data_dir, APPS_STOPPED_MARKER);
  // An engine id never begins with "-"; a record line that does (a damaged
  // or edited file) would reach `docker start` as an option, and "-a" there
  // attaches and blocks until the container ends.
  std::erase_if(ids, [](const std::string& id) { return id.starts_with('-'); });
  if (ids.empty()) return;

  std::vector<std::string> args{"start"};
  args.insert(args.end(), ids.begin(), ids.end());
  Result<ProcessOutput> run = run_docker(args);
  std::string message;
  if (!run.ok()) {
    message = fmt::format("Failed to start the app containers that Stop Hub stopped: {}", run.error());
  } else if (!run->success()) {
    message = fmt::format("Starting the {} app container(s) that Stop Hub stopped failed. {}", ids.size(),
                          child_output_summary(run->stdout_text(), run->stderr_text()));
  } else {
    message = fmt::format("Started {} app container(s) that Stop Hub stopped.", ids.size());
  }
  write_log(data_dir, "hub.start", message);
}

}  // namespace qz
