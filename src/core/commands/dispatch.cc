#include "core/commands/dispatch.h"

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/commands/discovery.h"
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
#include "core/hub_manager/start_state.h"
#include "core/installers/engine_installers.h"
#include "core/installers/inference_runners.h"
#include "core/installers/install_result.h"
#include "core/installers/ollama_installer.h"
#include "core/log/log_tail.h"
#include "core/platform/app_binary.h"
#include "core/platform/paths.h"
#include "core/runtime/runtime.h"
#include "core/updater/host_update_trigger.h"
#include "core/updater/restart_state.h"
#include "core/updater/update_commands.h"
#include "core/util/json_depth.h"

namespace qz {
namespace {

using Json = nlohmann::ordered_json;
using Answer = Result<Json>;

enum class Runs {
  inline_main,   // on the calling (main) thread, inside dispatch_command
  task,          // in a runtime task, on its worker
  task_on_pool,  // a task command whose work waits on a peer: on the blocking
                 // pool, answered as a task command (no join texts of its own)
  blocking,      // a runtime task that hands the work to the blocking pool
};

// One input a command takes, in the order it takes them.
enum class InputKind { none, text, text_list, byte_array, hub_paths, pairing_code, portal_auth, install_intent };

struct Input {
  InputKind kind = InputKind::none;
  std::string_view key{};  // page argument key; empty for registered state
};

// What a command's body sees: the validated arguments and the state it asked for.
struct Inputs {
  std::string page_url;
  nlohmann::json args;
  // Byte-array arguments, decoded straight from the text (never held as
  // JSON); the body that takes one moves it out rather than copy megabytes.
  mutable std::map<std::string, std::string, std::less<>> byte_args;
  std::shared_ptr<const HubPaths> hub_paths;
  PendingDeepLinks* pending = nullptr;

  const std::string& text(std::string_view key) const {
    return args.at(std::string(key)).get_ref<const std::string&>();
  }
};

using Body = Answer (*)(const Inputs&);

struct Command {
  std::string_view name;
  Runs runs;
  std::array<Input, 2> inputs;
  Body body;  // null: the command comes in a later build
  // A blocking job's join failures, "{}" holding the runtime's description.
  std::string_view join_cancelled{};
  std::string_view join_panicked{};
};

// Guards the two test seams below.
std::mutex test_seam_mutex;
StartSequence& start_sequence_override() {
  static StartSequence* sequence = new StartSequence;
  return *sequence;
}

std::optional<std::string>& injected_panic() {
  static std::optional<std::string>* message = new std::optional<std::string>;
  return *message;
}

void throw_injected_panic() {
  std::optional<std::string> message;
  {
    std::lock_guard lock(test_seam_mutex);
    message = injected_panic();
  }
  if (message) throw std::runtime_error(*message);
}

Result<std::string> run_start(const HubPaths& paths) {
  StartSequence sequence;
  {
    std::lock_guard lock(test_seam_mutex);
    sequence = start_sequence_override();
  }
  if (!sequence) return start_hub(paths.compose_file, paths.env_file, paths.data_dir);
  return start_hub_with(sequence, paths.compose_file, paths.env_file, paths.data_dir);
}

Answer text_answer(Result<std::string> outcome) {
  if (!outcome) return outcome.error_value();
  return Json(std::move(*outcome));
}

// ---- the bodies ----

Answer install_result_answer(Result<InstallResult> outcome) {
  if (!outcome) return outcome.error_value();
  return Json::parse(install_result_json(std::move(*outcome)));
}

Answer rocm_result_answer(Result<RocmResult> outcome) {
  if (!outcome) return outcome.error_value();
  return Json::parse(rocm_result_json(std::move(*outcome)));
}

Answer install_docker_body(const Inputs&) { return install_result_answer(install_docker_desktop()); }

Answer install_colima_body(const Inputs&) { return install_result_answer(install_colima_blocking()); }

Answer install_ollama_body(const Inputs&) {
  Result<std::string> installed = install_ollama();
  if (!installed) return installed.error_value();
  return install_result_answer(InstallResult{InstallState::completed, std::move(*installed)});
}

Answer start_wsl_engine_body(const Inputs& in) {
  return text_answer(start_wsl_engine_blocking(in.hub_paths->data_dir));
}

Answer install_rocm_body(const Inputs&) { return rocm_result_answer(install_rocm_blocking()); }

Answer verify_rocm_body(const Inputs&) { return rocm_result_answer(verify_rocm_blocking()); }

Answer is_stack_dev_mode_body(const Inputs&) { return Json(is_stack_dev_mode()); }

Answer hub_api_url_body(const Inputs& in) {
  return Json(fmt::format("http://127.0.0.1:{}", read_api_port(in.hub_paths->env_file)));
}

Answer stack_change_state_body(const Inputs&) {
  Json state = Json::object();
  state["stack_change_pending"] = STACK_CHANGE_PENDING.load() != 0;
  state["start_in_progress"] = START_IN_PROGRESS.load();
  return state;
}

Answer release_version_body(const Inputs&) { return Json(build_version()); }

Answer consume_pairing_code_body(const Inputs& in) {
  std::optional<std::string> code = in.pending->pairing_code.take();
  return code ? Json(std::move(*code)) : Json(nullptr);
}

Answer consume_portal_auth_body(const Inputs& in) {
  std::optional<PortalAuth> auth = in.pending->portal_auth.take();
  // The same writer as the deep-link event's, so both roads give one shape.
  return auth ? Json::parse(serialize_portal_auth(*auth)) : Json(nullptr);
}

Answer consume_install_intent_body(const Inputs& in) {
  std::optional<InstallIntent> intent = in.pending->install_intent.take();
  return intent ? Json::parse(serialize_install_intent(*intent)) : Json(nullptr);
}

Answer check_hub_status_body(const Inputs& in) {
  Result<bool> live = check_hub_status(in.text("url"));
  if (!live) return live.error_value();
  return Json(*live);
}

Answer start_hub_body(const Inputs& in) { return text_answer(run_start(*in.hub_paths)); }

Answer restart_hub_body(const Inputs& in) {
  // Counted from before the stop until after the start, so the start page
  // never hands the window to the Hub in between.
  StackChangeGuard change;
  (void)stop_hub_for_update(in.hub_paths->compose_file, in.hub_paths->env_file);
  return text_answer(run_start(*in.hub_paths));
}

Answer docker_available_body(const Inputs&) { return Json(docker_available()); }

Answer docker_access_body(const Inputs&) { return docker_access_json(docker_info_check()); }

Answer hub_status_body(const Inputs&) { return hub_status_json(read_hub_status()); }

Answer startup_progress_body(const Inputs&) { return startup_progress_json(compute_startup_progress()); }

Answer read_desktop_logs_body(const Inputs&) { return Json(read_desktop_log_tail(desktop_log_path(hub_data_dir()))); }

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
  return null_or_error(perform_desktop_update_blocking(build_version(), in.text("downloadUrl")));
}

Answer update_progress_body(const Inputs&) { return update_progress_json(); }

Answer trigger_host_update_body(const Inputs&) { return text_answer(trigger_host_update_blocking()); }

Answer desktop_restart_state_body(const Inputs&) {
  return desktop_restart_state_json(desktop_restart_state_blocking());
}

Answer restart_desktop_app_body(const Inputs&) { return null_or_error(restart_desktop_app()); }

Answer inference_runners_body(const Inputs& in) {
  const std::vector<RunnerResult> results = install_inference_runners_blocking(
      in.hub_paths->data_dir, in.args.at("backends").get<std::vector<std::string>>());
  Json array = Json::array();
  for (const RunnerResult& result : results) array.push_back(runner_result_json(result));
  return array;
}

Answer discover_hubs_body(const Inputs&) {
  Result<std::vector<std::string>> urls = discover_hub_urls();
  if (!urls) return urls.error_value();
  return Json(*urls);
}

Answer announce_sign_in_wait_body(const Inputs& in) {
  const SignInWaitOutcome outcome = sign_in_wait_handshake(in.page_url, *in.hub_paths);
  // Logged before the answer, so the page never sees an outcome the log lacks.
  log_sign_in_wait_outcome(outcome);
  if (outcome.kind == SignInWaitOutcome::Kind::unreachable) return make_error(outcome.text);
  return Json(outcome.kind == SignInWaitOutcome::Kind::accepted);
}

Answer save_download_body(const Inputs& in) {
  std::string bytes = std::move(in.byte_args.at("contents"));
  return text_answer(save_download_blocking(in.text("filename"), std::move(bytes)));
}

constexpr Input kNone{};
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
    // Opening a folder waits for xdg-open and then perhaps for the file
    // browser's answer, seconds each: on the blocking pool, so that they
    // never hold up the task workers.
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
static_assert(std::size(kCommands) == 35);
static_assert(kNone.kind == InputKind::none);

const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// ---- the frame ----

bool all_of(const nlohmann::json& value, bool (*test)(const nlohmann::json&)) {
  if (!value.is_array()) return false;
  for (const nlohmann::json& element : value) {
    if (!test(element)) return false;
  }
  return true;
}

std::optional<std::string_view> kind_mismatch(InputKind kind, const nlohmann::json& value) {
  switch (kind) {
    case InputKind::text:
      if (!value.is_string()) return "a string";
      break;
    case InputKind::text_list:
      if (!all_of(value, [](const nlohmann::json& e) { return e.is_string(); })) return "a list of strings";
      break;
    default:
      break;
  }
  return std::nullopt;
}

// One byte-array argument as the parse met it: the bytes, or that some
// element was not an integer from 0 to 255.
struct ByteArgument {
  bool valid = true;
  std::string bytes;
};

// Reads the arguments text in one pass. Every value is built as JSON except
// an array under a top-level key that names a byte-array input: its elements
// go straight into bytes, so a file of many megabytes never becomes millions
// of JSON values. Such a key keeps a null in the JSON so that its presence
// shows; a later duplicate key wins, as with a whole parse.
class ArgumentsReader {
 public:
  using Json = nlohmann::json;
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

  ArgumentsReader(Json& root, std::vector<std::string_view> byte_keys)
      : dom_(root, false), byte_keys_(std::move(byte_keys)) {}

  std::map<std::string, ByteArgument, std::less<>> take_bytes() { return std::move(bytes_); }

  bool null() {
    return capturing() ? element_other() : value([&] { return dom_.null(); });
  }
  bool boolean(bool v) {
    return capturing() ? element_other() : value([&] { return dom_.boolean(v); });
  }
  bool number_integer(Json::number_integer_t v) {
    if (capturing()) return element_byte(v >= 0 && v <= 255, static_cast<unsigned>(v));
    return value([&] { return dom_.number_integer(v); });
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (capturing()) return element_byte(v <= 255, static_cast<unsigned>(v));
    return value([&] { return dom_.number_unsigned(v); });
  }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return capturing() ? element_other() : value([&] { return dom_.number_float(v, s); });
  }
  bool string(Json::string_t& v) {
    return capturing() ? element_other() : value([&] { return dom_.string(v); });
  }
  bool binary(Json::binary_t& v) {
    return capturing() ? element_other() : value([&] { return dom_.binary(v); });
  }

  // True when the parse stopped at a container nested past MAX_JSON_DEPTH.
  bool too_deep() const { return too_deep_; }

  bool start_object(std::size_t n) {
    if (!open_level()) return false;
    if (capturing()) return open_in_capture();
    if (!value([&] { return dom_.start_object(n); })) return false;
    ++depth_;
    return true;
  }
  bool end_object() {
    --nesting_;
    if (capturing()) return close_in_capture();
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (!open_level()) return false;
    if (capturing()) return open_in_capture();
    if (pending_byte_key_) {
      // The value of a byte-array key: its elements are decoded, not built.
      current_ = &bytes_[*pending_byte_key_];
      *current_ = ByteArgument{};
      capture_depth_ = 1;
      std::string k = std::move(*pending_byte_key_);
      pending_byte_key_.reset();
      return dom_.key(k) && dom_.null();
    }
    if (!value([&] { return dom_.start_array(n); })) return false;
    ++depth_;
    return true;
  }
  bool end_array() {
    --nesting_;
    if (capturing()) return close_in_capture();
    --depth_;
    return dom_.end_array();
  }
  bool key(Json::string_t& k) {
    if (capturing()) return true;
    if (depth_ == 1 && std::find(byte_keys_.begin(), byte_keys_.end(), k) != byte_keys_.end()) {
      // Held back until the value shows whether it is an array.
      pending_byte_key_ = k;
      return true;
    }
    return dom_.key(k);
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
    return dom_.parse_error(position, token, e);
  }

 private:
  bool capturing() const { return capture_depth_ > 0; }

  // Counts every container, captured ones included; past the bound the
  // parse stops before the value is built any deeper.
  bool open_level() {
    if (++nesting_ <= MAX_JSON_DEPTH) return true;
    too_deep_ = true;
    return false;
  }

  // A value outside any captured array; a held-back byte-array key that
  // turned out not to hold an array goes to the JSON as it is, and any
  // bytes an earlier duplicate left are forgotten.
  template <typename F>
  bool value(F forward) {
    if (pending_byte_key_) {
      bytes_.erase(*pending_byte_key_);
      std::string k = std::move(*pending_byte_key_);
      pending_byte_key_.reset();
      if (!dom_.key(k)) return false;
    }
    return forward();
  }

  bool element_byte(bool in_range, unsigned v) {
    if (capture_depth_ != 1 || !in_range) return element_other();
    if (current_->valid) current_->bytes.push_back(static_cast<char>(v));
    return true;
  }
  bool element_other() {
    current_->valid = false;
    current_->bytes.clear();
    return true;
  }
  bool open_in_capture() {
    element_other();
    ++capture_depth_;
    return true;
  }
  bool close_in_capture() {
    if (--capture_depth_ == 0) current_ = nullptr;
    return true;
  }

  Dom dom_;
  std::vector<std::string_view> byte_keys_;
  std::map<std::string, ByteArgument, std::less<>> bytes_;
  std::optional<std::string> pending_byte_key_;
  ByteArgument* current_ = nullptr;
  int depth_ = 0;            // open containers outside captured arrays
  int capture_depth_ = 0;    // open arrays inside the captured one, itself counted
  std::size_t nesting_ = 0;  // every open container
  bool too_deep_ = false;
};

// Takes the command's inputs in order; the error text of the first that fails.
Result<Inputs> extract_inputs(const Command& command, const CommandCall& call) {
  Inputs in;
  in.page_url = call.page_url;
  std::vector<std::string_view> byte_keys;
  bool takes_page_args = false;
  for (const Input& input : command.inputs) {
    if (input.kind == InputKind::byte_array) byte_keys.push_back(input.key);
    takes_page_args = takes_page_args || !input.key.empty();
  }
  nlohmann::json args;
  std::map<std::string, ByteArgument, std::less<>> byte_values;
  // A command without page arguments never reads the text: the inline ones
  // run on the window's thread, where a page's megabytes must not be parsed.
  if (takes_page_args) {
    ArgumentsReader reader(args, std::move(byte_keys));
    // Text that does not parse counts as no arguments at all.
    if (nlohmann::json::sax_parse(call.args_json, &reader))
      byte_values = reader.take_bytes();
    else if (reader.too_deep())
      return make_error(arguments_nested_too_deeply(call.name));
    else
      args = nlohmann::json();
  }
  if (!args.is_object()) {
    args = nlohmann::json::object();
    byte_values.clear();
  }
  in.args = nlohmann::json::object();
  auto state_missing = [&] {
    return make_error(fmt::format("Command {}: argument state is not available", call.name));
  };
  for (const Input& input : command.inputs) {
    switch (input.kind) {
      case InputKind::none:
        break;
      case InputKind::byte_array: {
        const std::string key(input.key);
        if (args.find(key) == args.end())
          return make_error(fmt::format("Command {}: argument {} is missing", call.name, key));
        auto found = byte_values.find(key);
        if (found == byte_values.end() || !found->second.valid) {
          return make_error(
              fmt::format("Command {}: argument {} must be {}", call.name, key, "a list of integers from 0 to 255"));
        }
        in.byte_args[key] = std::move(found->second.bytes);
        break;
      }
      case InputKind::text:
      case InputKind::text_list: {
        const std::string key(input.key);
        auto found = args.find(key);
        if (found == args.end()) return make_error(fmt::format("Command {}: argument {} is missing", call.name, key));
        if (auto kind = kind_mismatch(input.kind, *found)) {
          return make_error(fmt::format("Command {}: argument {} must be {}", call.name, key, *kind));
        }
        in.args[key] = std::move(*found);
        break;
      }
      case InputKind::hub_paths:
        if (!(in.hub_paths = managed_hub_paths())) return state_missing();
        break;
      case InputKind::pairing_code:
      case InputKind::portal_auth:
      case InputKind::install_intent:
        if (!(in.pending = managed_pending_deep_links())) return state_missing();
        break;
    }
  }
  return in;
}

// Compact JSON; a text that is not UTF-8 cannot be written and answers the
// serialiser's description instead.
void reply_with(const CommandCall& call, const Answer& answer) {
  if (!call.reply) return;
  if (!answer) {
    call.reply(false, answer.error());
    return;
  }
  std::string text;
  try {
    text = answer->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    call.reply(false, e.what());
    return;
  }
  call.reply(true, std::move(text));
}

Answer run_body(const Command& command, const Inputs& in) {
  if (command.body == nullptr)
    return make_error(fmt::format("Command {} is not available in this build", command.name));
  return command.body(in);
}

// A runtime description "task N was cancelled" (the other kind is a panic).
bool describes_cancellation(std::string_view description) {
  constexpr std::string_view suffix = " was cancelled";
  return description.size() >= suffix.size() && description.substr(description.size() - suffix.size()) == suffix;
}

// The failure text of a task command, whose work has no join texts of its
// own: "Command {name} failed: {what}".
std::string task_failure(const Command& command, std::string_view what) {
  return fmt::format("Command {} failed: {}", command.name, what);
}

// A task command's work; one that throws still answers, so that no call is
// left waiting. `pooled`: the work runs as a blocking job, which the test
// seam's panic reaches too.
Answer run_as_task(const Command& command, const Inputs& in, bool pooled) {
  try {
    if (pooled) throw_injected_panic();
    return run_body(command, in);
  } catch (...) {
    const std::optional<std::string> message = runtime::panic_message(std::current_exception());
    return make_error(task_failure(command, message.value_or("unknown error")));
  }
}

void run_task(const Command& command, const CommandCall& call) {
  Result<Inputs> inputs = extract_inputs(command, call);
  if (!inputs) {
    call.reply(false, inputs.error());
    return;
  }
  if (command.runs == Runs::task || command.body == nullptr) {
    reply_with(call, run_as_task(command, *inputs, false));
    return;
  }
  // The answer needs only the reply, not another copy of the arguments
  // text, which may hold a file of many megabytes.
  CommandCall answering;
  answering.reply = call.reply;
  if (command.runs == Runs::task_on_pool) {
    // Off the task workers, but failing in the words of the task command it
    // is: the job answers its own failure, so only a cancelled job (the
    // runtime shutting down) reaches the completion as one.
    runtime::app_runtime().spawn_blocking(
        [&command, in = std::move(*inputs)]() -> Answer { return run_as_task(command, in, true); },
        [&command, call = std::move(answering)](Result<Answer> joined) {
          if (!joined) {
            call.reply(false, task_failure(command, joined.error()));
            return;
          }
          reply_with(call, *joined);
        });
    return;
  }
  // The job owns copies of everything it uses; the task only waits for it.
  runtime::app_runtime().spawn_blocking(
      [&command, in = std::move(*inputs)]() -> Answer {
        throw_injected_panic();
        return command.body(in);
      },
      [&command, call = std::move(answering)](Result<Answer> joined) {
        if (!joined) {
          const std::string_view format =
              describes_cancellation(joined.error()) ? command.join_cancelled : command.join_panicked;
          call.reply(false, fmt::format(fmt::runtime(format), joined.error()));
          return;
        }
        reply_with(call, *joined);
      });
}

// The reply wrapped so that only its first call counts, whoever calls it.
CommandCall with_single_reply(CommandCall call) {
  if (!call.reply) {
    call.reply = [](bool, std::string) {};
    return call;
  }
  auto once = std::make_shared<std::once_flag>();
  call.reply = [once, reply = std::move(call.reply)](bool ok, std::string text) {
    std::call_once(*once, [&] { reply(ok, std::move(text)); });
  };
  return call;
}

}  // namespace

bool handles_command(std::string_view name) { return find_command(name) != nullptr; }

void dispatch_command(CommandCall call) {
  const Command* command = find_command(call.name);
  if (command == nullptr) {
    if (call.reply) call.reply(false, "Command " + call.name + " not found");
    return;
  }
  call = with_single_reply(std::move(call));
  if (command->runs == Runs::inline_main) {
    Result<Inputs> inputs = extract_inputs(*command, call);
    if (!inputs) {
      call.reply(false, inputs.error());
      return;
    }
    reply_with(call, run_body(*command, *inputs));
    return;
  }
  runtime::app_runtime().spawn([command, call = std::move(call)] { run_task(*command, call); });
}

void set_job_panic_for_testing(std::optional<std::string> message) {
  std::lock_guard lock(test_seam_mutex);
  injected_panic() = std::move(message);
}

void set_start_sequence_for_testing(StartSequence sequence) {
  std::lock_guard lock(test_seam_mutex);
  start_sequence_override() = std::move(sequence);
}

}  // namespace qz
