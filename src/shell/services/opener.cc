#include "shell/services/opener.h"

#include <array>
#include <vector>

#include "core/util/process.h"

namespace qz::shell {

namespace {

constexpr std::array<std::string_view, 4> URL_SCOPE = {"mailto:", "tel:", "http://", "https://"};

// How long a call waits for xdg-open to report; some desktops keep it
// running until the browser window closes.
constexpr Millis XDG_OPEN_WAIT{5000};

// How the opener ended, for the error: "exit status 4", "signal 9".
std::string ending_text(const BriefRun& run) {
  if (run.exit_code) return "exit status " + std::to_string(*run.exit_code);
  if (run.signal) return "signal " + std::to_string(*run.signal);
  return "unknown status";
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

Status open_url(const std::string& url) {
  if (!url_in_opener_scope(url)) return make_error("Not allowed to open url " + url);
  const Result<BriefRun> run = start_and_wait("xdg-open", {url}, XDG_OPEN_WAIT);
  if (!run.ok()) return with_context("cannot run xdg-open to open " + url, run.error_value());
  // Still running: the address is with the desktop now (the runner reaps it).
  if (run->still_running || run->exit_code == 0) return ok_status();
  return make_error("xdg-open could not open " + url + " (" + ending_text(*run) + ")");
}

Status refuse_page_path(const std::string& path) { return make_error("Not allowed to open path " + path); }

}  // namespace qz::shell
