#include "core/updater/desktop_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/docker/docker_versions.h"
#include "core/hub_manager/hub_start.h"
#include "core/hub_manager/hub_stop.h"
#include "core/hub_manager/launch_mode.h"
#include "core/hub_manager/markers.h"
#include "core/log/logging.h"
#include "core/platform/app_binary.h"
#include "core/platform/build_settings.h"
#include "core/platform/on_disk_version.h"
#include "core/platform/paths.h"
#include "core/updater/manifest.h"
#include "core/updater/relaunch.h"
#include "core/updater/release_client.h"
#include "core/updater/update_mend.h"
#include "core/updater/update_progress.h"
#include "core/updater/url_checks.h"
#include "core/util/files.h"
#include "core/util/process.h"
#include "core/util/text.h"

namespace qz {

namespace {

constexpr std::string_view LOG_TARGET = "hub.update";
constexpr std::size_t CHUNK = 8192;
constexpr std::uint64_t RELAUNCH_DELAY_SECS = 1;

std::string ec_text(const std::error_code& ec) { return errno_text(ec.value()); }

bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Copies the folder `from` into `to` with /usr/bin/ditto, or, when that is
// missing or fails, with copy_dir_recursive.
Status copy_app_bundle_with_ditto(const fs::path& from, const fs::path& to) {
  auto ditto = run_process("/usr/bin/ditto", {from.string(), to.string()});
  if (ditto && ditto->success()) return ok_status();
  // Whatever ditto left at the target is copied over.
  return copy_dir_recursive(from, to);
}

}  // namespace

// Streams the response into the file through one buffer: memory use does
// not depend on the installer's size, and the file never grows past the size
// the manifest gives, however much the server sends.
Status download_installer(const std::string& url, const fs::path& file, const std::string& host,
                          std::optional<std::uint64_t> expected_size) {
  auto client = build_update_http_client(host, waits().installer_download_limit);
  if (!client) return client.error_value();
  auto response = client->get(url, expected_size.value_or(UNDECLARED_INSTALLER_LIMIT));
  if (!response) return with_context("Download failed", response.error_value());
  if (!response->is_success()) {
    return make_error(fmt::format("Download returned HTTP {}", status_with_reason(response->status())));
  }
  const auto too_long = [&expected_size] {
    if (expected_size) return fmt::format("Download size mismatch (expected {} bytes, got more)", *expected_size);
    return fmt::format("Download is larger than any installer accepted ({} bytes)", UNDECLARED_INSTALLER_LIMIT);
  };
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return make_error(fmt::format("Failed to create temp file: {}", errno_text(errno)));
  std::array<char, CHUNK> buffer{};
  Status outcome = ok_status();
  for (;;) {
    auto n = response->read_some(buffer.data(), buffer.size());
    if (!n) {
      outcome =
          response->body_over_limit() ? make_error(too_long()) : with_context("Download read error", n.error_value());
      break;
    }
    if (*n == 0) break;
    if (auto written = write_all_fd(fd, std::string_view(buffer.data(), *n)); !written) {
      outcome = with_context("Failed to write download", written.error_value());
      break;
    }
  }
  if (::close(fd) != 0 && outcome.ok()) {
    outcome = make_error(fmt::format("Failed to write download: {}", errno_text(errno)));
  }
  return outcome;
}

namespace {

Result<std::string> sha256_of_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(fmt::format("Failed to open download for hashing: {}", errno_text(errno)));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::array<char, CHUNK> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return make_error(fmt::format("Failed to read download for hashing: {}", errno_text(err)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  return hex_digest(std::span<const unsigned char, 32>(digest));
}

}  // namespace

// Size, digest, format: in that order, so the cheap checks come first and a
// file that is no disk image is refused only once it is known to be the
// file the manifest named.
Status verify_installer(const fs::path& file, std::optional<std::uint64_t> expected_size,
                        const std::optional<std::string>& expected_sha256) {
  std::error_code ec;
  const std::uint64_t length = fs::file_size(file, ec);
  if (ec) return make_error(fmt::format("Failed to stat download: {}", ec_text(ec)));
  if (expected_size && *expected_size != length) {
    return make_error(fmt::format("Download size mismatch (expected {} bytes, got {})", *expected_size, length));
  }
  // A size alone proves nothing about the bytes: without a digest nothing is
  // installed.
  if (!expected_sha256) {
    return make_error("Manifest missing SHA-256 checksum and size — refusing to install untrusted artifact");
  }
  const std::string wanted = normalize_sha256(*expected_sha256);
  if (!is_hex_digest(wanted)) return make_error("Manifest SHA-256 checksum is invalid");
  auto actual = sha256_of_file(file);
  if (!actual) return actual.error_value();
  if (*actual != wanted) return make_error("Download SHA-256 checksum mismatch — refusing to install");
  if (!ascii_lower(file.filename().string()).ends_with(".dmg")) {
    return make_error(fmt::format("Unsupported installer format: {}", display_path(file)));
  }
  return ok_status();
}

namespace {

void detach_image(const std::string& mount_point) {
  // The outcome does not matter: an image left attached harms nothing the
  // update changed.
  (void)run_process("hdiutil", {"detach", mount_point});
}

Result<fs::path> find_source_bundle(const fs::path& mount_point) {
  std::error_code ec;
  fs::directory_iterator it(mount_point, ec);
  if (ec) return make_error(fmt::format("Failed to read mount: {}", ec_text(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (has_app_extension(it->path())) return it->path();
  }
  if (ec) return make_error(fmt::format("read_dir error: {}", ec_text(ec)));
  return make_error("No .app bundle found in DMG");
}

// Two existing folders exchanged in one step, so that each path holds one of
// them at every instant: 0, or the errno of the failed call.
int exchange_paths(const fs::path& a, const fs::path& b) {
#if defined(__APPLE__)
  if (::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0) return 0;
#else
  // glibc before 2.28 has no renameat2 wrapper.
  constexpr unsigned RENAME_EXCHANGE_FLAG = 2;  // RENAME_EXCHANGE
  if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE_FLAG) == 0) return 0;
#endif
  return errno;
}

bool exchange_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP; }

// Puts the proven bundle at `staged` in place of the one at `target`, which
// ends up at `staged`. Where the file system cannot exchange two folders,
// the old bundle is first renamed to its moved-aside path in `staging`,
// recorded in the folder's mark beforehand: a run killed before the new one
// is in place leaves the path empty and the old bundle whole under that
// name, which the next run puts back, and no other.
Status swap_into_place(const fs::path& staged, const fs::path& target, const fs::path& staging) {
  const int exchanged = exchange_paths(staged, target);
  if (exchanged == 0) return ok_status();
  if (!exchange_unsupported(exchanged)) return make_error(errno_text(exchanged));
  if (auto recorded = record_moved_aside(staging); !recorded) return recorded;
  const fs::path aside = moved_aside_path(staging, target);
  std::error_code ec;
  fs::rename(target, aside, ec);
  if (ec) return make_error(ec_text(ec));
  fs::rename(staged, target, ec);
  if (ec) {
    std::error_code back;
    fs::rename(aside, target, back);
    return make_error(ec_text(ec));
  }
  // The old bundle goes with the staging folder that holds it (and stays
  // there, for the next mend, if the rename back failed too).
  return ok_status();
}

// Why the program does not count as started, or nothing: it must run and
// answer "--version" with the version being installed (without one, with a
// version newer than this build's).
std::optional<std::string> start_check_failure(const fs::path& program, const std::optional<std::string>& new_version) {
  // A program that hangs is killed after the same bound as any other
  // version probe of a program on disk.
  auto run = run_process(program.string(), {"--version"}, ProcessOptions{.time_limit = waits().on_disk_version_limit});
  if (!run) return fmt::format("it could not be run: {}", run.error());
  if (run->timed_out) return std::string("it did not answer --version in time");
  if (!run->success()) return fmt::format("its --version run ended with {}", exit_status_text(*run));
  const std::optional<std::string> answered = version_from_output(run->stdout_bytes);
  if (!answered) return std::string("it printed no version");
  if (new_version) {
    const std::string_view wanted = strip_leading_v(*new_version);
    // Build metadata never tells versions apart: a release offered as
    // "0.5.0+build.7" may print "0.5.0", and the other way round.
    auto without_build = [](std::string_view v) { return v.substr(0, v.find('+')); };
    if (without_build(*answered) != without_build(wanted))
      return fmt::format("it reports version {} instead of {}", *answered, wanted);
  } else if (compare_versions(*answered, build_version()) != std::strong_ordering::greater) {
    return fmt::format("it reports version {}, which is not newer than {}", *answered, build_version());
  }
  return std::nullopt;
}

// Copies the volume's bundle into a staging folder beside the target, proves
// its program there, and only then exchanges it with the installed bundle and
// removes the old one. Until the exchange nothing at the target changes; a
// failure at any step leaves the installed bundle as it was and removes the
// staging folder.
Status install_bundle(const fs::path& source, const InstallPlace& place, const InstallLock& lock,
                      const std::optional<std::string>& new_version) {
  const fs::path& target = place.bundle;
  std::error_code ec;
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return make_error(fmt::format("Failed to create parent dir: {}", ec_text(ec)));
  }
  auto staging = make_staging_folder(lock);
  if (!staging) return with_context("Failed to create parent dir", staging.error_value());
  UpdateFolder& staged = **staging;
  const fs::path staged_bundle = staged_bundle_path(staged.path(), target);
  if (auto copied = copy_app_bundle_with_ditto(source, staged_bundle); !copied) return copied;
  // The bundle takes its source's mode, whatever ditto or the umask gave it.
  std::error_code mode_ec;
  fs::permissions(staged_bundle, fs::status(source, mode_ec).permissions(), mode_ec);

  // The program is proven where it was staged: a release that cannot start
  // never reaches the application's path.
  const fs::path staged_program = staged_bundle / place.program.lexically_relative(target);
  if (const std::optional<std::string> failure = start_check_failure(staged_program, new_version)) {
    return make_error(
        fmt::format("The new version failed its start check ({}); the installed version was left in place", *failure));
  }

  const bool target_exists = fs::exists(fs::symlink_status(target, ec));
  if (target_exists) {
    if (auto swapped = swap_into_place(staged_bundle, target, staged.path()); !swapped) {
      return with_context("Failed to remove old app bundle", swapped.error_value());
    }
  } else if (const int err = rename_no_replace(staged_bundle, target); err != 0) {
    return make_error(fmt::format("Failed to remove old app bundle: {}", errno_text(err)));
  }
  // The staging folder now holds the replaced bundle.
  staged.remove();
  return ok_status();
}

Status install_from_image(const fs::path& image, const InstallPlace& place, const InstallLock& lock,
                          const std::optional<std::string>& new_version) {
  set_update_progress("install", "Installing update…");
  auto attached = run_process("hdiutil", {"attach", "-nobrowse", "-plist", image.string()});
  if (!attached) return with_context("hdiutil attach failed", attached.error_value());
  if (!attached->success()) return make_error(fmt::format("hdiutil attach failed: {}", attached->stderr_text()));
  const auto mount_point = mount_point_from_attach_report(attached->stdout_text());
  if (!mount_point) return make_error("Could not determine DMG mount point");

  Status installed = [&]() -> Status {
    auto source = find_source_bundle(*mount_point);
    if (!source) return source.error_value();
    return install_bundle(*source, place, lock, new_version);
  }();
  detach_image(*mount_point);
  return installed;
}

// Recovery after the Hub was stopped and no new program could be started:
// the Hub comes back, and the text says whether it did.
std::string restart_hub_after(const std::string& failure, const fs::path& data_dir, const fs::path& compose_file,
                              const fs::path& env_file) {
  write_log(data_dir, LOG_TARGET,
            fmt::format("Desktop app update failed after the Hub was stopped; starting the Hub again: {}", failure));
  auto started = start_hub(compose_file, env_file, data_dir);
  std::string_view shortened = failure;
  while (shortened.ends_with('.')) shortened.remove_suffix(1);
  if (started) return fmt::format("{}. The Hub was started again.", shortened);
  return fmt::format("{}. Starting the Hub again failed too: {}", shortened, started.error());
}

[[noreturn]] void end_process_after_update() {
  // Every log entry is already in its file (write_log closes it each time);
  // other threads may still run, so no static destructor may.
  std::fflush(nullptr);
  ::_exit(0);
}

// Present and startable as run_process would look it up: a regular file with
// execute permission in a PATH folder.
bool program_on_path(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : DEFAULT_SEARCH_PATH;
  for (;;) {
    const auto colon = path.find(':');
    const std::string_view folder = path.substr(0, colon);
    const fs::path candidate = folder.empty() ? fs::path(name) : fs::path(folder) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    if (colon == std::string_view::npos) return false;
    path.remove_prefix(colon + 1);
  }
}

std::string cannot_install_here(std::string_view why) {
  return fmt::format("This copy of Quorvel Hub cannot install updates itself: {}. Download the new version from {}",
                     why, RELEASES_PAGE_URL);
}

}  // namespace

Result<InstallPlace> install_place_for(const std::optional<fs::path>& program) {
  if (!program) return make_error(cannot_install_here("the location of its program is unknown"));
  std::optional<fs::path> bundle = enclosing_app_bundle(*program);
  if (!bundle) return make_error(cannot_install_here("it does not run from a .app bundle"));
  if (!program_on_path("hdiutil")) return make_error(cannot_install_here("the disk-image tool hdiutil is missing"));
  return InstallPlace{*program, std::move(*bundle)};
}

Result<InstallPlace> install_place_here() { return install_place_for(current_app_binary()); }

Status perform_desktop_update(const std::string& download_url, std::optional<std::uint64_t> expected_size,
                              std::optional<std::string> expected_sha256, bool from_ui,
                              std::optional<std::string> new_version, std::optional<InstallLock> held) {
  return perform_desktop_update_at(install_place_here(), download_url, expected_size, std::move(expected_sha256),
                                   from_ui, std::move(new_version), std::move(held));
}

Result<InstallLock> take_install_lock_here() {
  auto place = install_place_here();
  if (!place) return place.error_value();
  return take_install_lock(place->bundle, true);
}

Status perform_desktop_update_at(const Result<InstallPlace>& place, const std::string& download_url,
                                 std::optional<std::uint64_t> expected_size, std::optional<std::string> expected_sha256,
                                 bool from_ui, std::optional<std::string> new_version,
                                 std::optional<InstallLock> held) {
  const UpdateEndpoint endpoint = default_update_endpoint();
  if (!url_within_base(endpoint, download_url)) return make_error("Untrusted download URL");
  // The download would be named after the temporary folder itself.
  if (!installer_url_names_a_file(download_url)) return make_error("Download URL names no installer file");
  // Nothing is downloaded that could not be installed here.
  if (!place) return place.error_value();
  // Held until the update returns or the process ends: one install of a
  // bundle at a time, and what a killed one left is mended first.
  if (!held) {
    Result<InstallLock> taken = take_install_lock(place->bundle, true);
    if (!taken) return taken.error_value();
    held.emplace(std::move(*taken));
  }
  const InstallLock& lock = *held;
  mend_under_lock(lock, place->program.lexically_relative(place->bundle));
  set_update_progress("prepare", "Preparing update…");
  const fs::path data_dir = hub_data_dir();
  const std::string file_name = download_file_name(download_url);

  auto temp_parent = system_temp_dir();
  if (!temp_parent) return with_context("temp dir", temp_parent.error_value());
  sweep_stale_update_folders(*temp_parent);
  auto temp_folder = make_download_folder(*temp_parent);
  if (!temp_folder) return with_context("temp dir", temp_folder.error_value());
  UpdateFolder& temp = **temp_folder;

  const fs::path image = temp.path() / file_name;
  const bool headless_relaunch = !from_ui && is_detached_launch_mode(data_dir);
  const HubPaths stack = default_hub_paths(data_dir);
  const fs::path& compose_file = stack.compose_file;
  const fs::path& env_file = stack.env_file;
  // Taken before the install: on Linux the system names the running program
  // by its file, which the exchange moves aside, not by the path it started
  // from.
  const fs::path& program = place->program;

  Status prepared = [&]() -> Status {
    set_update_progress("download", "Downloading update…");
    if (auto downloaded = download_installer(download_url, image, endpoint.host, expected_size); !downloaded) {
      return downloaded;
    }
    set_update_progress("verify", "Verifying download integrity…");
    if (auto verified = verify_installer(image, expected_size, expected_sha256); !verified) return verified;
    return install_from_image(image, *place, lock, new_version);
  }();
  if (!prepared) {
    write_log(data_dir, LOG_TARGET,
              fmt::format("Desktop app update failed; the Hub keeps running: {}", prepared.error()));
    return prepared;
  }

  // The new bundle is in place and starts: from here on the Hub is stopped,
  // and the markers that would keep the relaunched program from starting it
  // go.
  clear_user_stopped_marker(data_dir);
  std::error_code ec;
  fs::remove(data_dir / CONFIG_HASH_FILE, ec);
  set_update_progress("stop", "Stopping Hub stack…");
  if (auto stopped = stop_hub_for_update(compose_file, env_file); !stopped) {
    write_log(
        data_dir, LOG_TARGET,
        fmt::format("The Hub did not stop cleanly for the update; the new version recreates it: {}", stopped.error()));
  }

  set_update_progress("done", "Update installed — relaunching…");
  set_update_progress("relaunch", "Relaunching Quorvel Hub…");
  if (auto relaunched = relaunch_app(program, relaunch_args(headless_relaunch), RELAUNCH_DELAY_SECS); !relaunched) {
    return make_error(restart_hub_after(relaunched.error(), data_dir, compose_file, env_file));
  }
  temp.remove();
  end_process_after_update();
}

std::string download_file_name(std::string_view download_url) {
  std::string_view url = download_url.substr(0, download_url.find_first_of("?#"));
  const auto slash = url.rfind('/');
  const std::string_view segment = slash == std::string_view::npos ? url : url.substr(slash + 1);
  const std::string decoded = percent_decode(segment).value_or(std::string(segment));
  std::string name;
  // Each character (not byte) becomes one "_".
  for (std::size_t i = 0; i < decoded.size();) {
    const auto c = static_cast<unsigned char>(decoded[i]);
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    name += keep ? static_cast<char>(c) : '_';
    std::size_t width = 1;
    if (c >= 0xF0) {
      width = 4;
    } else if (c >= 0xE0) {
      width = 3;
    } else if (c >= 0xC0) {
      width = 2;
    }
    i += std::min(width, decoded.size() - i);
  }
  if (name.find('.') == std::string::npos) return "update.bin";
  return name;
}

std::optional<std::string> mount_point_from_attach_report(std::string_view report) {
  const std::string text = utf8_lossy(report);
  std::string_view rest = text;
  for (;;) {
    const auto nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    if (line.starts_with("<string>/Volumes/")) {
      while (line.starts_with("<string>")) line.remove_prefix(8);
      while (line.ends_with("</string>")) line.remove_suffix(9);
      return std::string(line);
    }
    if (nl == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(nl + 1);
  }
}

bool has_app_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  if (!is_valid_utf8(name)) return false;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return std::string_view(name).substr(dot + 1) == "app";
}

std::optional<fs::path> enclosing_app_bundle(const fs::path& program) {
  fs::path folder = program.parent_path();
  while (!folder.empty()) {
    if (has_app_extension(folder)) return folder;
    if (folder == folder.root_path() || folder.parent_path() == folder) break;
    folder = folder.parent_path();
  }
  return std::nullopt;
}

Status copy_dir_recursive(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return make_error(fmt::format("mkdir failed: {}", ec_text(ec)));
  fs::directory_iterator it(from, ec);
  if (ec) return make_error(fmt::format("read_dir failed: {}", ec_text(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    const fs::file_status status = entry.symlink_status(type_ec);
    if (type_ec) return make_error(fmt::format("file_type: {}", ec_text(type_ec)));
    const fs::path dest = to / entry.path().filename();
    if (fs::is_directory(status)) {
      if (auto copied = copy_dir_recursive(entry.path(), dest); !copied) return copied;
      continue;
    }
    std::error_code copy_ec;
    // Follows a link to a file and keeps the file's permission bits.
    fs::copy_file(entry.path(), dest, fs::copy_options::overwrite_existing, copy_ec);
    if (copy_ec) return make_error(fmt::format("copy failed: {}", ec_text(copy_ec)));
  }
  if (ec) return make_error(fmt::format("read_dir entry: {}", ec_text(ec)));
  return ok_status();
}

}  // namespace qz
