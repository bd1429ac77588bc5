// The inference runner setup on the fixed Ollama port 11434 (and the vLLM
// ports): these tests run one at a time (RESOURCE_LOCK).
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/installers/inference_runners.h"
#include "core/util/timing.h"
#include "tests/support/http_server.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::read_text;
using test::Sandbox;
using test::write_text;

// Drops one closing line feed, then keeps what follows the last remaining one: "a\nb\n" gives "b".
// Text without a line feed comes back whole, and empty text stays empty.
std::string last_line(const std::string& text) {
  std::string_view rest = text;
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  return std::string(rest.substr(rest.rfind('\n') == std::string_view::npos ? 0 : rest.rfind('\n') + 1));
}

// Plays an Ollama that starts answering once "installed".
std::unique_ptr<test::HttpServer>& ollama_after_install() {
  // An OllamaInstaller is a plain function pointer, so its lambda cannot capture anything and
  // reaches the server through this function. The holder itself is never destroyed; the test that
  // fills it must reset it to stop the server.
  static auto* server = new std::unique_ptr<test::HttpServer>;
  return *server;
}

// The vllm record expected here holds only on a machine where the setup finds no working NVIDIA
// GPU.
TEST(InferenceRunners, AllThreeWithOllamaAnsweringAndNoGpu) {
  Sandbox sb;
  // Listening before the setup starts, so the first probe succeeds and the installer must not be
  // called.
  test::HttpServer ollama(11434);
  set_ollama_installer_for_testing([]() -> Result<std::string> {
    ADD_FAILURE() << "the installer ran although Ollama answers";
    return std::string("no");
  });
  // The umask belongs to the whole process, so it is fixed for the call and put back afterwards.
  // With 022 the state file's 0666 becomes the 0644 checked below.
  const mode_t mask = ::umask(022);
  const std::vector<RunnerResult> results = install_inference_runners_blocking(sb.data_dir(), {});
  ::umask(mask);
  set_ollama_installer_for_testing(nullptr);

  // A skipped runner has no endpointUrl key at all, rather than one set to null.
  const std::string want =
      "[\n"
      "  {\n"
      "    \"runner\": \"ollama\",\n"
      "    \"state\": \"already_running\",\n"
      "    \"endpointUrl\": \"http://host.docker.internal:11434\",\n"
      "    \"detail\": \"The runner is already reachable.\"\n"
      "  },\n"
      "  {\n"
      "    \"runner\": \"omlx\",\n"
      "    \"state\": \"skipped\",\n"
      "    \"detail\": \"oMLX runs only on Apple Silicon.\"\n"
      "  },\n"
      "  {\n"
      "    \"runner\": \"vllm\",\n"
      "    \"state\": \"skipped\",\n"
      "    \"detail\": \"Automatic Linux vLLM setup requires a working NVIDIA GPU.\"\n"
      "  }\n"
      "]";
  const fs::path state = sb.data_dir() / "state/inference-runners.json";
  EXPECT_EQ(read_text(state), want);
  EXPECT_EQ(test::mode_of(state), 0644u);
  // The file is rewritten after each runner, so its last version must equal the text made from the
  // complete list.
  EXPECT_EQ(runner_state_file_text(results), want);
  EXPECT_EQ(runner_results_json(results),
            R"([{"runner":"ollama","state":"already_running","endpointUrl":"http://host.docker.internal:11434",)"
            R"("detail":"The runner is already reachable."},{"runner":"omlx","state":"skipped","detail":"oMLX runs )"
            R"(only on Apple Silicon."},{"runner":"vllm","state":"skipped","detail":"Automatic Linux vLLM setup )"
            R"(requires a working NVIDIA GPU."}])");
  const std::string ollama_log = read_text(sb.data_dir() / "logs/inference/ollama.log");
  // The log spells the state AlreadyRunning, while the JSON uses already_running; the two forms
  // are produced separately and have to be kept in step.
  EXPECT_EQ(last_line(ollama_log), R"(completed state=AlreadyRunning detail=Some("The runner is already reachable."))");
  EXPECT_EQ(ollama_log.find("invoking the platform installer"), std::string::npos);
}

// Needs port 11434 to be free: an Ollama already running on the machine would turn every case into
// already_running.
TEST(InferenceRunners, OllamaInstallerOutcomes) {
  const struct {
    // Not just a label: the loop picks the timeout by comparing this text, so renaming the silent
    // case there or here alone makes it wait a full minute.
    std::string why;
    OllamaInstaller installer;
    std::string want_state_file;
    std::string want_log;
  } cases[] = {
      {"cancelled", []() -> Result<std::string> { return make_error("Authorization was cancelled or denied."); },
       "[\n  {\n    \"runner\": \"ollama\",\n    \"state\": \"failed\",\n    \"detail\": \"Authorization was cancelled "
       "or denied.\"\n  }\n]",
       R"(completed state=Failed detail=Some("Authorization was cancelled or denied."))"},
      {"failure text with quotes and control characters",
       []() -> Result<std::string> { return make_error("Ollama installation failed: a \"b\" \\ c\nd\te\x01\x7f"); },
       "[\n  {\n    \"runner\": \"ollama\",\n    \"state\": \"failed\",\n    \"detail\": \"Ollama installation failed: "
       "a \\\"b\\\" \\\\ c\\nd\\te\\u0001\x7f\"\n  }\n]",
       R"(completed state=Failed detail=Some("Ollama installation failed: a \"b\" \\ c\nd\te\u{1}\u{7f}"))"},
      {"installed, API silent", []() -> Result<std::string> { return std::string("Ollama installed."); },
       "[\n  {\n    \"runner\": \"ollama\",\n    \"state\": \"installed\",\n    \"endpointUrl\": "
       "\"http://host.docker.internal:11434\",\n    \"detail\": \"Ollama was installed; its API is still "
       "starting.\"\n  }\n]",
       R"(completed state=Installed detail=Some("Ollama was installed; its API is still starting."))"},
      {"installed and answering",
       []() -> Result<std::string> {
         // Started inside the installer, so the probe before it finds nothing and the wait after
         // it finds an answer. The holder keeps the server alive once the lambda has returned.
         ollama_after_install() = std::make_unique<test::HttpServer>(11434);
         return std::string("Ollama installed.");
       },
       "[\n  {\n    \"runner\": \"ollama\",\n    \"state\": \"installed_and_started\",\n    \"endpointUrl\": "
       "\"http://host.docker.internal:11434\",\n    \"detail\": \"Ollama was installed and started.\"\n  }\n]",
       R"(completed state=InstalledAndStarted detail=Some("Ollama was installed and started."))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Sandbox sb;
    // The silent case has to run out its wait, so it gets 300 ms; the others get 60 seconds, so
    // that a slow machine does not fail them.
    waits().runner_ready_timeout = Millis{c.why == "installed, API silent" ? 300 : 60'000};
    set_ollama_installer_for_testing(c.installer);
    // " OLLAMA " is trimmed and lower-cased, "ollama" is then a duplicate and "cuda" is unknown,
    // which leaves one runner.
    const std::vector<RunnerResult> results =
        install_inference_runners_blocking(sb.data_dir(), {" OLLAMA ", "ollama", "cuda"});
    set_ollama_installer_for_testing(nullptr);
    // Frees the port, so that a later setup does not find this server and report Ollama as already
    // running.
    ollama_after_install().reset();
    EXPECT_EQ(results.size(), 1u);
    EXPECT_EQ(read_text(sb.data_dir() / "state/inference-runners.json"), c.want_state_file);
    const std::string log = read_text(sb.data_dir() / "logs/inference/ollama.log");
    EXPECT_EQ(log, "Ollama is not reachable; invoking the platform installer.\n" + c.want_log + "\n");
  }
}

}  // namespace
}  // namespace qz
