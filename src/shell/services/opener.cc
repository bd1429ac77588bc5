#include "shell/services/opener.h"

#include <array>
#include <atomic>
#include <memory>
#include <utility>

#include "core/util/openers.h"
#include "core/util/process.h"
#include "core/util/web_url.h"

namespace qz::shell {

namespace {

constexpr std::array<std::string_view, 4> URL_SCOPE = {"mailto:", "tel:", "http://", "https://"};

// Why an ended xdg-open did not open `url`; nothing when it did. An end
// without a status (no thread could watch it) counts as handed over.
std::optional<std::string> failure_of(const std::string& url, const BriefRun& run) {
  std::string ending;
  if (run.exit_code) {
    if (*run.exit_code == 0) return std::nullopt;
    ending = "exit status " + std::to_string(*run.exit_code);
  } else if (run.signal) {
    ending = "signal " + std::to_string(*run.signal);
  } else {
    return std::nullopt;
  }
  return "xdg-open could not open " + url + " (" + ending + ")";
}

}  // namespace

bool url_in_opener_scope(std::string_view url) {
  // Each pattern is a scheme prefix followed by "*", which matches any rest.
  // Schemes are case-insensitive ("HTTPS://…" is the same address as
  // "https://…"); the rest of the prefix, "//", has no case.
  for (std::string_view prefix : URL_SCOPE) {
    if (url.size() < prefix.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < prefix.size() && same; ++i) {
      const char c = url[i];
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == prefix[i];
    }
    if (same) return true;
  }
  return false;
}

Status start_opening(const std::string& url, OpeningReport report) {
  if (!url_in_opener_scope(url)) return make_error("Not allowed to open url " + url);
  auto shared = std::make_shared<OpeningReport>(std::move(report));
  // Set once `settled` was told that xdg-open still runs: only then is its
  // end news of its own.
  auto handed_over_running = std::make_shared<std::atomic<bool>>(false);
  ChildWatch watch{
      .settled =
          [url, shared, handed_over_running](const BriefRun& run) {
            if (run.still_running) handed_over_running->store(true);
            if (shared->settled) shared->settled(run.still_running ? std::nullopt : failure_of(url, run));
          },
      .ended =
          [url, shared, handed_over_running](const BriefRun& run) {
            if (!handed_over_running->load() || !shared->failed_later) return;
            if (const std::optional<std::string> failed = failure_of(url, run)) shared->failed_later(*failed);
          },
  };
  const Status started = start_opener("xdg-open", {url}, std::move(watch));
  if (started.ok()) return ok_status();
  // A refusal past the bound asked nothing of xdg-open: told as it stands.
  if (started.kind() == ErrorKind::transient) return started;
  return with_context("cannot run xdg-open to open " + url, started.error_value());
}

std::string late_opening_failure(const std::string& url, const std::string& error) {
  const std::optional<WebUrl> parsed = parse_web_url(url);
  const std::string shown =
      parsed && parsed->host ? parsed->origin() + parsed->path : std::string("an address that is not a web address");
  std::string told = error;
  if (!url.empty())
    for (std::size_t at = told.find(url); at != std::string::npos; at = told.find(url, at + shown.size()))
      told.replace(at, url.size(), shown);
  return "A page's opening of " + shown + " failed after the page was answered: " + told;
}

Status refuse_page_path(const std::string& path) { return make_error("Not allowed to open path " + path); }

}  // namespace qz::shell
