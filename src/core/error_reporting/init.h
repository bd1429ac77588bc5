// Error-reporting start-up: decides once per process whether reports are
// sent at all, from the stack's environment file and the process
// environment, configures the client (DSN, environment, release, scrubbing
// hooks, tags, user), keeps it for the life of the process, fixes where the
// user's consent is read, and reports a failed desktop start-up.
//
// Keys read (environment file first, then the process environment):
//   QZ_LOCAL_ONLY         "on", "true", "1", "yes", "enabled": reporting off
//   QZ_TELEMETRY          "off", "false", "0", "no", "disabled": reporting off
//   SENTRY_DESKTOP_DSN, SENTRY_DSN   the DSN; else the build's own, if any
//   SENTRY_ENV, QZ_HUB_ENVIRONMENT   the environment; else "production"
//   DEVICE_ID             tag device_id and the user id
//   QZ_CLOUD_URL          tags qz_portal_url and qz_portal_environment
//   QZ_HUB_VERSION        tag deployment_version; else this build's version
//   QZ_HUB_IMAGE          tags hub_image and hub_image_tag
//
// read_env_file_value, portal_environment and image_tag are this module's own
// steps, declared here only so that its tests reach them alone.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace qz {

namespace fs = std::filesystem;

class ReportingClient;

// The server name every event would carry in place of the host name (the
// scrubber removes it in any case).
inline constexpr std::string_view REDACTED_SERVER_NAME = "[redacted]";

// The first non-empty value of the keys, tried in order in the file, then in
// the process environment. File lines are trimmed; empty lines, lines
// beginning with "#" and lines without "=" are skipped; the key before the
// first "=" must match exactly; the value is everything after it, trimmed,
// without leading and trailing double quotes and then single quotes. There
// is no "export" prefix, escape or inline comment. An unreadable file reads
// as empty.
std::optional<std::string> read_env_file_value(const fs::path& file, std::initializer_list<std::string_view> keys);

// Starts error reporting for this process unless it runs already, the user
// opted out, no DSN is known or the DSN is malformed (then a warning goes to
// standard error). The first call also fixes the consent settings file,
// <data_dir>/state/settings.json, even when reporting stays off. Later calls
// do nothing once reporting runs. When the process exits normally (return
// from main, exit()), the client's thread is stopped before static
// destructors run, after waiting up to waits().error_report_flush for the
// queued events.
void init_error_reporting(const fs::path& env_file, const fs::path& data_dir);

// While reporting runs and the user allows it, reports "desktop setup
// failed: <text>" as a fatal event and waits up to
// waits().error_report_flush for it to be sent.
void report_setup_failure(std::string_view text);

// The running client, or nullptr before a successful start.
ReportingClient* error_reporting_client();

// "prod" or "dev" when the URL's host is this build's production or
// development Portal host, else "custom" (another host, no host, not a URL).
std::string portal_environment(std::string_view url);

// The tag of an image reference: of the part after the last "/", the text
// after the last ":" when that part has a ":" and no "@" (a digest), trimmed;
// nothing when that is empty.
std::optional<std::string> image_tag(std::string_view image);

// Stops and forgets the client, removes the capture hook and empties the
// captured-events map, so that a test can start reporting again. Consent
// state is reset separately (reset_consent_for_testing).
void reset_error_reporting_for_testing();

}  // namespace qz
