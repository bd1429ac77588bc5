/*
 * Turns an address into its log form, puts that form into an opener's failure text, and opens
 * addresses through the shell with the result as the logged failure.
 */
#include "app/browser_opening.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/log/logging.h"
#include "core/util/web_url.h"
#include "shell/shell.h"

namespace qz {

std::string address_for_log(const std::string& url) {
  const std::optional<WebUrl> parsed = parse_web_url(url);
  if (!parsed || !parsed->host) return "an address that is not a web address";
  return parsed->origin() + parsed->path;
}

std::string failed_opening_message(const std::string& url, const std::string& reason) {
  const std::string shown = address_for_log(url);
  std::string told = reason;
  // An empty url would match at every position without end. The search resumes after the inserted
  // text, so a url that is shown unchanged is not found and replaced again forever.
  if (!url.empty())
    for (std::size_t at = told.find(url); at != std::string::npos; at = told.find(url, at + shown.size()))
      told.replace(at, url.size(), shown);
  return fmt::format("Could not open {} in the browser: {}", shown, told);
}

void open_in_browser(const std::string& url) {
  shell::open_external_url(url, [url](const std::string& reason) {
    write_default_log("desktop.opener", failed_opening_message(url, reason));
  });
}

}  // namespace qz
