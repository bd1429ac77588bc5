/*
 * Maps each command name to the way it runs, the inputs it takes and the body that computes its
 * answer. find_command hands out a row; read_inputs checks the inputs a row lists, so a body reads
 * its arguments and state without testing them again. Most bodies call work done elsewhere in the
 * core and turn its result into JSON or an error text, through a few small helpers where the
 * shapes agree. The start and restart commands share run_start, which prefers a start sequence set
 * by a test; that sequence is the only state kept here that changes, and a mutex guards it.
 */
#include "core/commands/command_table.h"

#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/commands/discovery.h"
#include "core/commands/dispatch.h"
#include "core/commands/dns.h"
#include "core/commands/folder_commands.h"
#include "core/commands/hub_probe.h"
#include "core/commands/managed_state.h"
#include "core/commands/save_download.h"
#include "core/commands/sign_in_wait.h"
#include "core/commands/startup_progress.h"
#include "core/docker/docker_access.h"
#include "core/host/env_file.h"
#include "core/host/open_path.h"
#include "core/hub_manager/hub_status.h"
#include "core/hub_manager/hub_stop.h"
#include "core/hub_manager/markers.h"
#include "core/hub_manager/stack_change.h"
#include "core/hub_manager/stack_origin.h"
#include "core/hub_manager/start_state.h"
#include "core/installers/engine_installers.h"
#include "core/installers/inference_runners.h"
#include "core/installers/install_result.h"
#include "core/installers/ollama_installer.h"
#include "core/log/log_tail.h"
#include "core/platform/app_binary.h"
#include "core/platform/deep_links.h"
#include "core/platform/paths.h"
#include "core/runtime/runtime.h"
#include "core/updater/host_update_trigger.h"
#include "core/updater/restart_state.h"
#include "core/updater/update_commands.h"

namespace qz {
namespace {

using Json = nlohmann::ordered_json;

// Guards the start sequence that tests set.
std::mutex start_sequence_mutex;
// Callers hold start_sequence_mutex, since the reference leads to the shared object itself. The
// object is allocated once and never deleted, so a start still running on another thread at exit
// cannot meet a destroyed one.
StartSequence& start_sequence_override() {
  static StartSequence* sequence = new StartSequence;
  return *sequence;
}

Result<std::string> run_start(const HubPaths& paths) {
  StartSequence sequence;
  {
    // The lock covers the copy alone. The start then runs on its own copy without the mutex, so a
    // long start blocks neither a second caller nor the setter.
    std::lock_guard lock(start_sequence_mutex);
    sequence = start_sequence_override();
  }
  // An empty sequence means that no test set one, and the ordinary start runs.
  if (!sequence) return start_hub(paths.compose_file, paths.env_file, paths.data_dir);
  return start_hub_with(sequence, paths.compose_file, paths.env_file, paths.data_dir);
}

// Shared by the bodies whose work yields plain text: a failure passes on its error, a success
// becomes a JSON string.
Answer text_answer(Result<std::string> outcome) {
  if (!outcome) return outcome.error_value();
  return Json(std::move(*outcome));
}

Answer install_result_answer(Result<InstallResult> outcome) {
  if (!outcome) return outcome.error_value();
  // The writer returns finished JSON text, which is parsed back because an answer carries a value.
  // Json is the ordered kind, so the keys keep the order the writer gave them; the plain
  // nlohmann::json would sort them.
  return Json::parse(install_result_json(std::move(*outcome)));
}

Answer rocm_result_answer(Result<RocmResult> outcome) {
  if (!outcome) return outcome.error_value();
  return Json::parse(rocm_result_json(std::move(*outcome)));
}

// A body without inputs still takes the parameter, unnamed, because the table holds all bodies
// under one signature.
Answer install_docker_body(const Inputs&) { return install_result_answer(install_docker_desktop()); }

Answer install_colima_body(const Inputs&) { return install_result_answer(install_colima_blocking()); }

Answer install_ollama_body(const Inputs&) {
  Result<std::string> installed = install_ollama();
  if (!installed) return installed.error_value();
  // This installer reports success as bare text. Wrapping it as a completed InstallResult gives
  // the page the same shape as the Docker and Colima installs.
  return install_result_answer(InstallResult{InstallState::completed, std::move(*installed)});
}

Answer start_wsl_engine_body(const Inputs& in) {
  // hub_paths can be dereferenced unchecked only because the command's row lists kHubPaths:
  // read_inputs answers with an error when the paths are not registered. Without that entry in the
  // row the pointer would stay null.
  return text_answer(start_wsl_engine_blocking(in.hub_paths->data_dir));
}

Answer install_rocm_body(const Inputs&) { return rocm_result_answer(install_rocm_blocking()); }

Answer verify_rocm_body(const Inputs&) { return rocm_result_answer(verify_rocm_blocking()); }

Answer is_stack_dev_mode_body(const Inputs&) { return Json(is_stack_dev_mode()); }

Answer hub_api_url_body(const Inputs& in) {
  return Json(fmt::format("http://127.0.0.1:{}", read_api_port(in.hub_paths->env_file)));
}

// Runs inline on the window's thread, so it only loads two values and waits for nothing. The loads
// are separate, not one snapshot: a change that begins between them can show in the second field
// and not in the first.
Answer stack_change_state_body(const Inputs&) {
  Json state = Json::object();
  // This is a count, not a flag, so overlapping changes keep it true until the last one ends.
  state["stack_change_pending"] = STACK_CHANGE_PENDING.load() != 0;
  state["start_in_progress"] = START_IN_PROGRESS.load();
  return state;
}

Answer release_version_body(const Inputs&) { return Json(build_version()); }

Answer consume_pairing_code_body(const Inputs& in) {
  std::optional<std::string> code = in.pending->pairing_code.take();
  // With no code waiting the page gets null, which is an ordinary answer and not an error.
  return code ? Json(std::move(*code)) : Json(nullptr);
}

Answer consume_portal_auth_body(const Inputs& in) {
  std::optional<PortalAuth> auth = in.pending->portal_auth.take();
  // The same writer as the deep-link event's, so both roads give one shape.
  return auth ? Json::parse(serialize_portal_auth(*auth)) : Json(nullptr);
}

Answer consume_install_intent_body(const Inputs& in) {
  std::optional<InstallIntent> intent = in.pending->install_intent.take();
  // Like the sign-in data above, the intent goes through its serializer and is parsed back, and
  // null stands for none waiting.
  return intent ? Json::parse(serialize_install_intent(*intent)) : Json(nullptr);
}

// A check that fails is an error for the page, while a Hub that is not live is the answer false.
// The key "url" must be spelled as in the table row: Inputs::text looks it up with at(), which
// throws for a key that was not read.
Answer check_hub_status_body(const Inputs& in) {
  Result<bool> live = check_hub_status(in.text("url"));
  if (!live) return live.error_value();
  // The page hands over to a running Hub (every relaunch and upgrade does):
  // its containers hold the stack's volumes, which become this folder's if
  // they are not yet, off this call.
  if (*live) {
    // The paths are fetched here instead of being listed as an input. Listed, missing paths would
    // make read_inputs fail the whole command; this way the page still learns the Hub's status and
    // only the marking is skipped.
    if (const std::shared_ptr<const HubPaths> paths = managed_hub_paths())
      mark_volumes_this_folder_holds_soon(*paths, runtime::app_runtime());
  }
  return Json(*live);
}

Answer start_hub_body(const Inputs& in) { return text_answer(run_start(*in.hub_paths)); }

Answer restart_hub_body(const Inputs& in) {
  // Counted from before the stop until after the start, so the start page
  // never hands the window to the Hub in between.
  StackChangeGuard change;
  (void)stop_hub_for_update(in.hub_paths->compose_file, in.hub_paths->env_file);
  // The stop's result is dropped, so a failed stop does not prevent the start, and the page sees
  // the start's outcome alone. The start finishes before the guard is destroyed, because the
  // return value is built first.
  return text_answer(run_start(*in.hub_paths));
}

Answer docker_available_body(const Inputs&) { return Json(docker_available()); }

Answer docker_access_body(const Inputs&) { return docker_access_json(docker_info_check()); }

Answer hub_status_body(const Inputs&) { return hub_status_json(read_hub_status()); }

Answer startup_progress_body(const Inputs&) { return startup_progress_json(compute_startup_progress()); }

// The log is found through hub_data_dir() and not through the registered paths, so this command
// cannot fail for want of registered state.
Answer read_desktop_logs_body(const Inputs&) { return Json(read_desktop_log_tail(desktop_log_path(hub_data_dir()))); }

// For commands that have nothing to report but success, which the page sees as null.
Answer null_or_error(const Status& status) {
  if (!status) return status.error_value();
  return Json(nullptr);
}

Answer open_logs_dir_body(const Inputs&) { return null_or_error(open_logs_dir()); }

Answer open_path_body(const Inputs& in) { return null_or_error(open_path_command(in.text("path"))); }

Answer is_user_stopped_body(const Inputs&) { return Json(user_stopped_marker_exists(hub_data_dir())); }

Answer flush_dns_cache_body(const Inputs&) {
  flush_dns_cache();
  return Json(nullptr);
}

Answer check_desktop_update_body(const Inputs&) {
  Result<DesktopUpdateCheck> check = check_desktop_update_blocking(build_version());
  if (!check) return check.error_value();
  return update_check_json(*check);
}

Answer perform_desktop_update_body(const Inputs& in) {
  // The address comes from the page, and read_inputs has checked only that it is a string; any
  // further check is up to the called function.
  return null_or_error(perform_desktop_update_blocking(build_version(), in.text("downloadUrl")));
}

Answer update_progress_body(const Inputs&) { return update_progress_json(); }

Answer trigger_host_update_body(const Inputs&) { return text_answer(trigger_host_update_blocking()); }

Answer desktop_restart_state_body(const Inputs&) {
  return desktop_restart_state_json(desktop_restart_state_blocking());
}

Answer restart_desktop_app_body(const Inputs&) { return null_or_error(restart_desktop_app()); }

Answer inference_runners_body(const Inputs& in) {
  // The conversion to a vector of strings cannot meet another type, since read_inputs refuses a
  // "backends" that is not a list of strings. An empty list passes that check and reaches the
  // installer.
  const std::vector<RunnerResult> results = install_inference_runners_blocking(
      in.hub_paths->data_dir, in.args.at("backends").get<std::vector<std::string>>());
  // The answer is an array in the order of the results. This body has no error path of its own, so
  // whatever happened to a single runner is told inside its element.
  Json array = Json::array();
  for (const RunnerResult& result : results) array.push_back(runner_result_json(result));
  return array;
}

Answer discover_hubs_body(const Inputs&) {
  Result<std::vector<std::string>> urls = discover_hub_urls();
  if (!urls) return urls.error_value();
  // An empty list is a valid answer, sent as [], and differs from a discovery that failed.
  return Json(*urls);
}

Answer announce_sign_in_wait_body(const Inputs& in) {
  const SignInWaitOutcome outcome = sign_in_wait_handshake(in.page_url, *in.hub_paths);
  // Logged before the answer, so the page never sees an outcome the log lacks.
  log_sign_in_wait_outcome(outcome);
  // Only an unreachable Hub becomes an error with the outcome's text. Of the remaining kinds,
  // accepted answers true and anything else false.
  if (outcome.kind == SignInWaitOutcome::Kind::unreachable) return make_error(outcome.text);
  return Json(outcome.kind == SignInWaitOutcome::Kind::accepted);
}

Answer save_download_body(const Inputs& in) {
  // The move works on a const Inputs because byte_args is mutable. It leaves the stored string
  // without its content, so the body must run only once for a set of inputs. The entry exists by
  // now, as read_inputs fails the call when "contents" is missing or invalid.
  std::string bytes = std::move(in.byte_args.at("contents"));
  return text_answer(save_download_blocking(in.text("filename"), std::move(bytes)));
}

// Registered state has no page key. A row listing only this input therefore never has its
// arguments text parsed, which matters for rows that run on the window's thread.
constexpr Input kHubPaths{InputKind::hub_paths};

// The command table: every name the permission grants, byte for byte.
constexpr Command kCommands[] = {
    // Its request may wait 2.5 s for a stalled Hub: on the blocking pool, so
    // that the page's polling never holds up the task workers.
    {"check_hub_status", Runs::task_on_pool, {{{InputKind::text, "url"}}}, check_hub_status_body},
    {"discover_hubs",
     Runs::blocking,
     {},
     discover_hubs_body,
     "Hub discovery task was cancelled: {}",
     "Hub discovery task failed: {}"},
    {"start_hub_command",
     Runs::blocking,
     {kHubPaths},
     start_hub_body,
     "start_hub task was cancelled: {}",
     "start_hub task panicked: {}"},
    {"restart_hub_command",
     Runs::blocking,
     {kHubPaths},
     restart_hub_body,
     "restart_hub task was cancelled: {}",
     "restart_hub task panicked: {}"},
    {"is_stack_dev_mode_command", Runs::inline_main, {}, is_stack_dev_mode_body},
    {"check_docker_available", Runs::task, {}, docker_available_body},
    {"check_docker_access_command", Runs::task, {}, docker_access_body},
    {"get_hub_api_url_command", Runs::inline_main, {kHubPaths}, hub_api_url_body},
    // Its two requests may take 5 s each: on the blocking pool, so that they
    // never hold up the task workers.
    {"announce_desktop_sign_in_wait_command", Runs::task_on_pool, {kHubPaths}, announce_sign_in_wait_body},
    {"get_hub_status_command",
     Runs::blocking,
     {},
     hub_status_body,
     "hub status task failed: {}",
     "hub status task failed: {}"},
    {"get_stack_change_state_command", Runs::inline_main, {}, stack_change_state_body},
    {"get_startup_progress_command",
     Runs::blocking,
     {},
     startup_progress_body,
     "startup progress task failed: {}",
     "startup progress task failed: {}"},
    {"read_desktop_logs_command", Runs::task, {}, read_desktop_logs_body},
    // Opening a folder only starts xdg-open, but first makes and looks up a
    // folder the page names, which may sit on a slow file system: on the
    // blocking pool, so that they never hold up the task workers.
    {"open_logs_dir_command", Runs::task_on_pool, {}, open_logs_dir_body},
    {"open_path_command", Runs::task_on_pool, {{{InputKind::text, "path"}}}, open_path_body},
    {"save_download_command",
     Runs::blocking,
     {{{InputKind::text, "filename"}, {InputKind::byte_array, "contents"}}},
     save_download_body,
     "Save download task failed: {}",
     "Save download task failed: {}"},
    {"is_user_stopped_command", Runs::task, {}, is_user_stopped_body},
    // Its download and installation take minutes: on the blocking pool, so
    // that the page's polls are never starved of a task worker.
    {"install_docker_command", Runs::task_on_pool, {}, install_docker_body},
    {"install_ollama_command",
     Runs::blocking,
     {},
     install_ollama_body,
     "Ollama install task failed: {}",
     "Ollama install task failed: {}"},
    {"install_and_start_inference_runners_command",
     Runs::blocking,
     {{kHubPaths, {InputKind::text_list, "backends"}}},
     inference_runners_body,
     "Inference runner setup task failed: {}",
     "Inference runner setup task failed: {}"},
    {"install_rocm_command",
     Runs::blocking,
     {},
     install_rocm_body,
     "ROCm install task failed: {}",
     "ROCm install task failed: {}"},
    {"verify_rocm_command",
     Runs::blocking,
     {},
     verify_rocm_body,
     "ROCm verify task failed: {}",
     "ROCm verify task failed: {}"},
    {"install_docker_engine_alternative_command",
     Runs::blocking,
     {},
     install_colima_body,
     "Docker engine install task was cancelled: {}",
     "Docker engine install task panicked: {}"},
    {"start_wsl_engine_command",
     Runs::blocking,
     {kHubPaths},
     start_wsl_engine_body,
     "WSL engine start task failed: {}",
     "WSL engine start task failed: {}"},
    {"consume_pending_pairing_code", Runs::inline_main, {{{InputKind::pairing_code}}}, consume_pairing_code_body},
    {"consume_pending_portal_auth", Runs::inline_main, {{{InputKind::portal_auth}}}, consume_portal_auth_body},
    {"consume_pending_install_intent", Runs::inline_main, {{{InputKind::install_intent}}}, consume_install_intent_body},
    {"check_desktop_update_command",
     Runs::blocking,
     {},
     check_desktop_update_body,
     "Update check task failed: {}",
     "Update check task failed: {}"},
    {"get_desktop_release_version_command", Runs::inline_main, {}, release_version_body},
    {"perform_desktop_update_command",
     Runs::blocking,
     {{{InputKind::text, "downloadUrl"}}},
     perform_desktop_update_body,
     "Update task failed: {}",
     "Update task failed: {}"},
    {"get_update_progress_command", Runs::task, {}, update_progress_body},
    {"trigger_host_update_command",
     Runs::blocking,
     {},
     trigger_host_update_body,
     "Update trigger failed: {}",
     "Update trigger failed: {}"},
    {"get_desktop_restart_state_command",
     Runs::blocking,
     {},
     desktop_restart_state_body,
     "Restart check failed: {}",
     "Restart check failed: {}"},
    {"restart_desktop_app_command",
     Runs::blocking,
     {},
     restart_desktop_app_body,
     "Restart check failed: {}",
     "Restart check failed: {}"},
    {"flush_dns_cache", Runs::task, {}, flush_dns_cache_body},
};
// Adding or dropping a row stops the build until this number is changed with it.
static_assert(std::size(kCommands) == 35);

}  // namespace

// Compares whole names, case included, in a linear scan over the few rows. The pointer refers to
// the static table, so it stays valid for the life of the program; null means there is no such
// command.
const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// Passing an empty sequence brings back the ordinary start. A start that has already made its copy
// keeps the old sequence.
void set_start_sequence_for_testing(StartSequence sequence) {
  std::lock_guard lock(start_sequence_mutex);
  start_sequence_override() = std::move(sequence);
}

}  // namespace qz
