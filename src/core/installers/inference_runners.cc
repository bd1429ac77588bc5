#include "core/installers/inference_runners.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/installers/ollama_installer.h"
#include "core/installers/vllm_runner.h"
#include "core/platform/host_platform.h"
#include "core/platform/paths.h"
#include "core/util/files.h"
#include "core/util/process.h"
#include "core/util/text.h"

namespace qz {
namespace {

constexpr std::array<std::string_view, 3> kDefaultRunnerIds = {"ollama", "omlx", "vllm"};
constexpr std::array<std::string_view, 2> kLoginServiceRunnerIds = {"dspark", "mtplx"};
constexpr std::string_view kRunnerServiceLabelPrefix = "zorvane.quorvel-hub.inference";
constexpr std::uint16_t kOllamaPort = 11434;
constexpr std::string_view kOllamaReadyPath = "/api/tags";

std::atomic<OllamaInstaller> ollama_installer_override{nullptr};

Result<std::string> install_ollama_now() {
  const OllamaInstaller installer = ollama_installer_override.load();
  return installer != nullptr ? installer() : install_ollama();
}

// Best effort: a service of an unselected runner must not start at the next
// login. Problems are logged under the runner's id and never stop the setup.
void disable_unselected_login_services(const fs::path& data_dir, const std::vector<std::string>& selected) {
  // The services are macOS launch agents; no other system runs them, and
  // launchctl is the Mac's own tool.
  if (host_platform() != HostPlatform::macos) return;
  for (std::string_view id : kLoginServiceRunnerIds) {
    if (std::find(selected.begin(), selected.end(), id) != selected.end()) continue;
    const fs::path home = home_dir();
    std::string detail;
    if (home.empty()) {
      detail = "The current user's home directory could not be resolved.";
    } else {
      const std::string label = fmt::format("{}.{}", kRunnerServiceLabelPrefix, id);
      const fs::path plist = home / "Library" / "LaunchAgents" / fmt::format("{}.plist", label);
      std::error_code ec;
      // Absent or unreadable (links followed): nothing to disable, nothing logged.
      if (!fs::exists(plist, ec)) continue;
      // Neither its status nor a failure to start it matters: the file goes
      // either way, and a service that is not loaded refuses the bootout.
      (void)run_process("/bin/launchctl", {"bootout", fmt::format("gui/{}/{}", ::geteuid(), label)});
      if (fs::remove(plist, ec) || !ec) continue;
      detail = fmt::format("Could not remove {}: {}", display_path(plist), errno_text(ec.value()));
    }
    log_runner_event(data_dir, id, fmt::format("warning: could not disable the unselected login service: {}", detail));
  }
}

RunnerResult setup_ollama(const fs::path& data_dir) {
  const std::string endpoint = runner_endpoint_url(kOllamaPort);
  if (probe_runner_endpoint(kOllamaPort, kOllamaReadyPath)) return already_running_result("ollama", endpoint);
  log_runner_event(data_dir, "ollama", "Ollama is not reachable; invoking the platform installer.");
  const Result<std::string> installed = install_ollama_now();
  if (!installed) return new_runner_result("ollama", RunnerState::failed, std::nullopt, installed.error());
  if (wait_runner_ready(kOllamaPort, kOllamaReadyPath)) {
    return new_runner_result("ollama", RunnerState::installed_and_started, endpoint,
                             "Ollama was installed and started.");
  }
  return new_runner_result("ollama", RunnerState::installed, endpoint,
                           "Ollama was installed; its API is still starting.");
}

RunnerResult setup_runner(const fs::path& data_dir, std::string_view id) {
  if (id == "ollama") return setup_ollama(data_dir);
  if (id == "omlx") return skipped_runner_result("omlx", "oMLX runs only on Apple Silicon.");
  return setup_vllm_runner(data_dir);
}

std::string_view state_log_form(RunnerState state) {
  switch (state) {
    case RunnerState::already_running:
      return "AlreadyRunning";
    case RunnerState::installed_and_started:
      return "InstalledAndStarted";
    case RunnerState::installed:
      return "Installed";
    case RunnerState::skipped:
      return "Skipped";
    case RunnerState::failed:
      break;
  }
  return "Failed";
}

// "Some(\"…\")" with quotes, backslashes and control characters escaped, so
// that one log line stays one line; "None" without a detail.
std::string detail_log_form(const std::optional<std::string>& detail) {
  if (!detail) return "None";
  std::string out = "Some(\"";
  for (std::size_t i = 0; i < detail->size(); ++i) {
    const unsigned char c = static_cast<unsigned char>((*detail)[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < detail->size() && static_cast<unsigned char>((*detail)[i + 1]) >= 0x80 &&
               static_cast<unsigned char>((*detail)[i + 1]) <= 0x9f) {
      // U+0080 to U+009F, the second control block, in its UTF-8 form.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>((*detail)[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\")";
}

nlohmann::ordered_json results_array(const std::vector<RunnerResult>& results) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const RunnerResult& result : results) array.push_back(runner_result_json(result));
  return array;
}

// Holds no secret, so the Hub's containers may read it: 0666 less the umask,
// never the mode of what stood there (a link to a file anyone may write must
// not make the state file writable by anyone). Replaced through a temporary
// file so that a crash never leaves half of it.
void write_runner_state(const fs::path& data_dir, const std::vector<RunnerResult>& results) {
  const fs::path path = data_dir / "state" / "inference-runners.json";
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  (void)replace_file_as_created(path, runner_state_file_text(results), 0666);
}

}  // namespace

std::vector<std::string> parse_runner_selection(const std::vector<std::string>& requested) {
  std::vector<std::string> selected;
  for (const std::string& name : requested) {
    std::string id = ascii_lower(trim(name));
    if (id != "ollama" && id != "omlx" && id != "vllm") continue;
    if (std::find(selected.begin(), selected.end(), id) == selected.end()) selected.push_back(std::move(id));
  }
  return selected;
}

std::string runner_state_file_text(const std::vector<RunnerResult>& results) {
  return results_array(results).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string runner_results_json(const std::vector<RunnerResult>& results) {
  return results_array(results).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<RunnerResult> install_inference_runners_blocking(const fs::path& data_dir,
                                                             const std::vector<std::string>& backends) {
  std::vector<std::string> requested = backends;
  if (requested.empty()) requested.assign(kDefaultRunnerIds.begin(), kDefaultRunnerIds.end());
  const std::vector<std::string> selected = parse_runner_selection(requested);
  disable_unselected_login_services(data_dir, selected);
  std::vector<RunnerResult> results;
  for (const std::string& id : selected) {
    RunnerResult result = setup_runner(data_dir, id);
    log_runner_event(
        data_dir, id,
        fmt::format("completed state={} detail={}", state_log_form(result.state), detail_log_form(result.detail)));
    results.push_back(std::move(result));
    write_runner_state(data_dir, results);
  }
  return results;
}

void set_ollama_installer_for_testing(OllamaInstaller installer) { ollama_installer_override.store(installer); }

}  // namespace qz
