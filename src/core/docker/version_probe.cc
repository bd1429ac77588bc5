/*
 * Runs a version query through the stack's Docker command and sorts the outcome into text, a
 * refusal with its words, or an empty answer. probe_docker_version keeps just the text, so its
 * callers cannot tell the last two apart.
 */
#include "core/docker/version_probe.h"

#include <vector>

#include "core/docker/docker_cli.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "core/util/timing.h"

namespace qz {

namespace {

constexpr std::size_t kRefusalChars = 200;

std::string_view first_line(std::string_view text) {
  for (std::string_view line : split(text, '\n')) {
    if (!trim(line).empty()) return trim(line);
  }
  return {};
}

std::string refusal_words(const ProcessOutput& out) {
  const std::string err = out.stderr_text();
  const std::string std_out = out.stdout_text();
  std::string_view words = first_line(err);
  if (words.empty()) words = first_line(std_out);
  if (words.empty()) return exit_status_text(out);
  if (char_count(words) <= kRefusalChars) return std::string(words);
  // One character is left for the ellipsis, so a cut text has exactly 200.
  return std::string(take_chars(words, kRefusalChars - 1)) + "\u2026";
}

}  // namespace

DockerVersionAnswer ask_docker_version(const DockerVersionQuery& args) {
  Result<ProcessOutput> out = run_docker_command(docker_cli(), args, {.time_limit = waits().docker_probe_limit});
  // This comes before the exit check so that a client cut off by the limit is not reported as
  // refusing.
  if (!out.ok() || out->timed_out) return {};
  DockerVersionAnswer answer;
  if (!out->success()) {
    answer.refused = true;
    answer.refusal = refusal_words(*out);
    return answer;
  }
  std::string text = trimmed_string(out->stdout_text());
  if (!text.empty()) answer.text = std::move(text);
  return answer;
}

std::optional<std::string> probe_docker_version(const DockerVersionQuery& args) {
  return ask_docker_version(args).text;
}

}  // namespace qz
