// `quorvel-hub update [--check]` end to end: the real executable, copied into
// <tmp>/Old.app/Contents/MacOS, against the loopback release server on the
// build's release port, with stand-ins for `hdiutil` (its volume under
// /Volumes holds New.app, whose program records how it was started) and
// `docker`.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "core/platform/build_settings.h"
#include "core/updater/desktop_update.h"
#include "core/updater/install_lock.h"
#include "core/updater/update_mend.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "tests/support/background_process.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_docker/docker_sandbox.h"
#include "tests/support/private_mounts.h"
#include "tests/support/release_server.h"

namespace qz {
namespace {

using test::ReleaseAnswer;
using test::ReleaseServer;

const std::string kEngine = "unix:///fake/update.sock";
const std::string kImage = "fake disk image bytes\n";

std::string sha256_hex(const std::string& bytes) {
  std::array<unsigned char, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return hex_digest(std::span<const unsigned char, 32>(digest));
}

// A folder tree in one comparable value: path -> mode and digest (or link).
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_symlink()) {
      out[rel] = "link " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel] = "dir";
    } else {
      // The digest stands for the bytes: a failure message never prints a program.
      out[rel] = fmt::format("{:o} {}", test::mode_of(e.path()) & 07777, sha256_hex(test::read_text(e.path())));
    }
  }
  return out;
}

std::vector<std::string> update_folders(const fs::path& tmp) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(tmp)) {
    if (e.path().filename().string().starts_with("quorvel-hub-update-")) found.push_back(e.path().string());
  }
  return found;
}

struct UpdateRun : test::DockerSandbox {
  std::unique_ptr<ReleaseServer> server = ReleaseServer::on_build_port();
  fs::path data = sb.data_dir();
  fs::path tmp = sb.root() / "tmp";
  fs::path old_app = sb.root() / "apps/Old.app";
  fs::path old_program = old_app / "Contents/MacOS/quorvel-hub";
  fs::path volume = fmt::format("/Volumes/qz-update-test-{}-{}", ::getpid(), reinterpret_cast<std::uintptr_t>(this));
  fs::path new_app = volume / "New.app";
  fs::path record = sb.root() / "relaunched.txt";
  fs::path hdiutil_log = sb.root() / "hdiutil.log";

  // `link_program`: the old program is a hard link to the build's, where the
  // file system allows, for tests that lay out many bundles.
  explicit UpdateRun(bool link_program = false) {
    sb.set_env("QZ_HUB_DOCKER_HOST", kEngine);
    docker.add_engine(kEngine);
    fs::create_directories(tmp);
    sb.set_env("TMPDIR", tmp.string());
    fs::create_directories(old_program.parent_path());
    std::error_code linked;
    if (link_program) fs::create_hard_link(QZ_HUB_BINARY, old_program, linked);
    if (!link_program || linked) fs::copy_file(QZ_HUB_BINARY, old_program);
    test::write_text(old_app / "Contents/Info.plist", "old bundle");

    // The new program answers "--version" as a release does; started
    // otherwise it records its arguments, its process ids, its terminal and
    // where its streams go.
    test::write_text(new_app / "Contents/MacOS/quorvel-hub",
                     fmt::format("#!/bin/sh\n"
                                 "if [ \"$1\" = --version ]; then echo 'quorvel-hub v0.4.0'; exit 0; fi\n"
                                 "fd0=$(readlink /proc/$$/fd/0); fd1=$(readlink /proc/$$/fd/1); "
                                 "fd2=$(readlink /proc/$$/fd/2)\n"
                                 "{{ echo \"pid $$\"; echo \"stat $(cat /proc/$$/stat)\";\n"
                                 "  for a in \"$@\"; do echo \"arg $a\"; done;\n"
                                 "  echo \"fd0 $fd0\"; echo \"fd1 $fd1\"; echo \"fd2 $fd2\"; }} > '{}.part'\n"
                                 "mv '{}.part' '{}'\n",
                                 record.string(), record.string(), record.string()));
    fs::permissions(new_app / "Contents/MacOS/quorvel-hub", fs::perms(0755));
    test::write_text(new_app / "Contents/Info.plist", "new bundle");
    fs::permissions(new_app / "Contents/Info.plist", fs::perms(0640));
    test::write_text(new_app / "Contents/Resources/en.lproj/strings", "strings");
    fs::create_symlink("/Applications", volume / "Applications");
    set_hdiutil("");

    write_releases("0.4.0", fmt::format(R"({{"url":"@/v0.4.0/Quorvel-Hub.dmg","sha256":"{}","size":{}}})",
                                        sha256_hex(kImage), kImage.size()));
    server->set_answer("/v0.4.0/Quorvel-Hub.dmg", ReleaseAnswer{.body = kImage});
  }
  ~UpdateRun() {
    std::error_code ec;
    fs::remove_all(volume, ec);
  }

  // `attach_failure` not empty: attach fails with it on standard error.
  void set_hdiutil(const std::string& attach_failure) {
    sb.add_program("hdiutil", fmt::format("#!/bin/sh\n"
                                          "echo \"$*\" >> '{}'\n"
                                          "if [ \"$1\" = attach ]; then\n"
                                          "  if [ -n '{}' ]; then printf '%s\\n' '{}' >&2; exit 1; fi\n"
                                          "  printf '<plist>\\n\\t<dict>\\n\\t\\t<string>/dev/disk4s1</string>\\n"
                                          "\\t\\t<string>{}</string>\\n\\t</dict>\\n</plist>\\n'\n"
                                          "fi\n",
                                          hdiutil_log.string(), attach_failure, attach_failure, volume.string()));
  }

  // latest.json and the manifest of `version`, whose dmg entry is `dmg` ("@"
  // for the server's origin; empty for no dmg entry).
  void write_releases(const std::string& version, const std::string& dmg) {
    server->set_answer("/latest.json", ReleaseAnswer{.body = fmt::format(R"({{"version":"{}"}})", version)});
    std::string platforms = dmg.empty() ? "{}" : fmt::format(R"({{"darwin-x86_64":{{"dmg":{}}}}})", dmg);
    for (auto at = platforms.find('@'); at != std::string::npos; at = platforms.find('@')) {
      platforms.replace(at, 1, server->origin());
    }
    std::string_view bare = version;
    while (bare.starts_with('v')) bare.remove_prefix(1);
    server->set_answer(fmt::format("/v{}/manifest.json", bare),
                       ReleaseAnswer{.body = fmt::format(R"({{"version":"{}","platforms":{}}})", version, platforms)});
  }

  ProcessOutput run(const std::vector<std::string>& args) {
    auto out = run_process(old_program.string(), args, ProcessOptions{.time_limit = Millis{120000}});
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
    return out.ok() ? *out : ProcessOutput{};
  }

  std::size_t compose_downs() const {
    std::size_t n = 0;
    for (const auto& call : docker.calls()) {
      const auto& a = call.argv;
      if (!a.empty() && a[0] == "compose" && std::find(a.begin(), a.end(), "down") != a.end()) ++n;
    }
    return n;
  }

  std::string log() const { return test::read_text(data / "logs/desktop.log"); }
};

// Everything beside the bundle but the bundle and its install lock file,
// which stays once made: staging folders an update left.
std::vector<std::string> beside_bundle(const UpdateRun& t) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(t.old_app.parent_path())) {
    if (e.path() != t.old_app && e.path() != install_lock_path(t.old_app)) {
      found.push_back(e.path().filename().string());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST(UpdateCheckCli, ExitStatusTellsWhetherANewerReleaseExistsAndPrintsNothing) {
  const struct {
    const char* latest;
    int exit;
    bool both_orders = true;  // also "--check update"
  } cases[] = {
      {"0.4.0", 1},
      {"v0.3.9", 0},
      {"0.3.8", 0},
      {"0.3.9-beta.1", 0},
      {"0.4.0-rc.1", 1},
      // Build metadata is accepted and takes no part in the comparison.
      {"0.5.0+build.7", 1, false},
      {"v0.5.0+build.7", 1, false},
      {"0.5.0-rc.1+b", 1, false},
      {"0.3.9+build.7", 0, false},
  };
  for (const auto& c : cases) {
    UpdateRun t;
    t.write_releases(c.latest, R"({"url":"@/x.dmg","sha256":"ab"})");
    std::vector<std::vector<std::string>> runs{{"update", "--check"}};
    if (c.both_orders) runs.push_back({"--check", "update"});
    for (const auto& args : runs) {
      const ProcessOutput out = t.run(args);
      EXPECT_EQ(out.exit_code, c.exit) << c.latest;
      EXPECT_EQ(out.stdout_bytes, "") << c.latest;
      EXPECT_EQ(out.stderr_bytes, "") << c.latest;
    }
  }
}

TEST(UpdateCli, NothingNewerOrNoInstallerForThisComputer) {
  {
    UpdateRun t;
    t.write_releases("0.3.9", "");
    const ProcessOutput out = t.run({"update"});
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.stdout_bytes, "Already on latest version (0.3.9)\n");
    EXPECT_EQ(out.stderr_bytes, "");
  }
  // A version with build metadata has no tag page of its own: the link is
  // the releases page itself.
  const struct {
    const char* latest;
    const char* shown;
    std::string link;
  } no_installer[] = {
      {"0.4.0", "0.4.0", std::string(RELEASES_PAGE_URL) + "/tag/v0.4.0"},
      {"v0.5.0+build.7", "0.5.0+build.7", std::string(RELEASES_PAGE_URL)},
  };
  for (const auto& c : no_installer) {
    UpdateRun t;
    t.write_releases(c.latest, "");
    const ProcessOutput out = t.run({"update"});
    EXPECT_EQ(out.exit_code, 1) << c.latest;
    EXPECT_EQ(out.stdout_bytes, "") << c.latest;
    EXPECT_EQ(out.stderr_bytes, fmt::format("Update {} is available but has no dmg installer for this platform "
                                            "(darwin-x86_64). Download it from {}\n",
                                            c.shown, c.link))
        << c.latest;
  }
  {
    UpdateRun t;
    t.server->set_answer("/latest.json", ReleaseAnswer{.status = 500});
    const ProcessOutput out = t.run({"update", "--check"});
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.stderr_bytes, "latest.json returned HTTP 500 Internal Server Error\n");
  }
}

TEST(UpdateCli, InstallsTheNewBundleStopsTheHubAndRelaunchesDetached) {
  const struct {
    const char* launch_mode;  // nullptr: no file
    std::vector<std::string> args;
  } cases[] = {
      {"detached\n", {"--relaunch-after-update", "--detached"}},
      {nullptr, {"--relaunch-after-update"}},
  };
  for (const auto& c : cases) {
    UpdateRun t;
    if (c.launch_mode) test::write_text(t.data / ".launch-mode", c.launch_mode);
    test::write_text(t.data / ".user-stopped", "");
    test::write_text(t.data / ".config-hash", "abc");
    const auto new_tree = tree_of(t.new_app);

    const ProcessOutput out = t.run({"update"});
    EXPECT_EQ(out.exit_code, 0) << out.stderr_bytes;
    EXPECT_EQ(out.stdout_bytes, "Updating from 0.3.9 to 0.4.0\u2026\n");
    EXPECT_EQ(out.stderr_bytes, "");

    EXPECT_EQ(tree_of(t.old_app), new_tree);
    EXPECT_EQ(beside_bundle(t), std::vector<std::string>{}) << "no staging folder is left beside the bundle";
    EXPECT_FALSE(fs::exists(t.data / ".user-stopped"));
    EXPECT_FALSE(fs::exists(t.data / ".config-hash"));
    EXPECT_EQ(t.compose_downs(), 1u);
    bool saw_down = false;
    for (const auto& call : t.docker.calls()) {
      const auto& a = call.argv;
      if (a.size() >= 2 && a.front() == "compose" && a[a.size() - 2] == "down" && a.back() == "--remove-orphans") {
        saw_down = true;
      }
    }
    EXPECT_TRUE(saw_down);
    const std::string hdiutil = test::read_text(t.hdiutil_log);
    const std::string attach_prefix = "attach -nobrowse -plist " + t.tmp.string() + "/quorvel-hub-update-";
    EXPECT_EQ(hdiutil.rfind(attach_prefix, 0), 0u) << hdiutil;
    EXPECT_NE(hdiutil.find("/Quorvel-Hub.dmg\ndetach " + t.volume.string() + "\n"), std::string::npos) << hdiutil;
    EXPECT_TRUE(update_folders(t.tmp).empty());

    ASSERT_TRUE(test::eventually([&] { return fs::exists(t.record); })) << "the new program never ran";
    std::map<std::string, std::string> rec;
    std::vector<std::string> args;
    std::istringstream lines(test::read_text(t.record));
    for (std::string line; std::getline(lines, line);) {
      const auto space = line.find(' ');
      const std::string key = line.substr(0, space);
      const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
      if (key == "arg") {
        args.push_back(value);
      } else {
        rec[key] = value;
      }
    }
    EXPECT_EQ(args, c.args);
    // /proc/<pid>/stat: pid (comm) state ppid pgrp session tty_nr ...
    std::istringstream stat(rec["stat"].substr(rec["stat"].rfind(')') + 2));
    std::string state, ppid, pgrp, session, tty;
    stat >> state >> ppid >> pgrp >> session >> tty;
    EXPECT_EQ(pgrp, rec["pid"]) << "its own process group";
    EXPECT_EQ(session, rec["pid"]) << "its own session";
    EXPECT_EQ(tty, "0") << "no controlling terminal";
    EXPECT_EQ(rec["fd0"], "/dev/null");
    EXPECT_EQ(rec["fd1"], "/dev/null");
    EXPECT_EQ(rec["fd2"], "/dev/null");
  }
}

TEST(UpdateCli, AFailedUpdateChangesNothingInstalledAndLeavesTheHubRunning) {
  const std::string good_sha = sha256_hex(kImage);
  const struct {
    const char* why;
    std::string dmg_entry;  // "@": the server's origin
    std::optional<ReleaseAnswer> download;
    std::function<void(UpdateRun&)> arrange;
    std::string error;  // "~" stands for the download folder's path
    bool detached;      // the image was attached and must be detached again
  } cases[] = {
      {"installer missing", fmt::format(R"({{"url":"@/v0.4.0/Quorvel-Hub.dmg","sha256":"{}"}})", good_sha),
       ReleaseAnswer{.status = 404}, nullptr, "Download returned HTTP 404 Not Found", false},
      {"redirect to another host", fmt::format(R"({{"url":"@/v0.4.0/Quorvel-Hub.dmg","sha256":"{}"}})", good_sha),
       ReleaseAnswer{.status = 302, .headers = {"Location: https://127.0.0.1/x.dmg"}}, nullptr,
       "Download returned HTTP 302 Found", false},
      {"size differs", fmt::format(R"({{"url":"@/v0.4.0/Quorvel-Hub.dmg","sha256":"{}","size":999}})", good_sha),
       std::nullopt, nullptr, fmt::format("Download size mismatch (expected 999 bytes, got {})", kImage.size()), false},
      {"body longer than declared",
       fmt::format(R"({{"url":"@/v0.4.0/Quorvel-Hub.dmg","sha256":"{}","size":{}}})", good_sha, kImage.size()),
       ReleaseAnswer{.body = kImage + std::string(5 << 20, 'x')}, nullptr,
       fmt::format("Download size mismatch (expected {} bytes, got more)", kImage.size()), false},
      {"digest differs", fmt::format(R"({{"url":"@/v0.4.0/Quorvel-Hub.dmg","sha256":"{}"}})", std::string(64, '0')),
       std::nullopt, nullptr, "Download SHA-256 checksum mismatch — refusing to install", false},
      {"digest of 63 digits", fmt::format(R"({{"url":"@/v0.4.0/Quorvel-Hub.dmg","sha256":"{}"}})", good_sha.substr(1)),
       std::nullopt, nullptr, "Manifest SHA-256 checksum is invalid", false},
      {"size but no digest", fmt::format(R"({{"url":"@/v0.4.0/Quorvel-Hub.dmg","size":{}}})", kImage.size()),
       std::nullopt, nullptr, "Manifest missing SHA-256 checksum and size — refusing to install untrusted artifact",
       false},
      {"not a disk image", fmt::format(R"({{"url":"@/v0.4.0/Quorvel-Hub.zip","sha256":"{}"}})", good_sha),
       ReleaseAnswer{.body = kImage}, nullptr, "Unsupported installer format: ~/Quorvel-Hub.zip", false},
      {"attach fails", fmt::format(R"({{"url":"@/v0.4.0/Quorvel-Hub.dmg","sha256":"{}"}})", good_sha), std::nullopt,
       [](UpdateRun& t) { t.set_hdiutil("attach boom"); }, "hdiutil attach failed: attach boom\n", false},
      {"no bundle on the volume", fmt::format(R"({{"url":"@/v0.4.0/Quorvel-Hub.dmg","sha256":"{}"}})", good_sha),
       std::nullopt, [](UpdateRun& t) { fs::rename(t.new_app, t.volume / "New.APP"); }, "No .app bundle found in DMG",
       true},
      {"copy fails", fmt::format(R"({{"url":"@/v0.4.0/Quorvel-Hub.dmg","sha256":"{}"}})", good_sha), std::nullopt,
       [](UpdateRun& t) { fs::create_directory_symlink("/etc", t.new_app / "Contents/Zlinked"); },
       "copy failed: ", true},
  };
  for (const auto& c : cases) {
    UpdateRun t;
    t.write_releases("0.4.0", c.dmg_entry);
    if (c.download) {
      t.server->set_answer("/v0.4.0/Quorvel-Hub.dmg", *c.download);
      t.server->set_answer("/v0.4.0/Quorvel-Hub.zip", *c.download);
    }
    if (c.arrange) c.arrange(t);
    const auto old_tree = tree_of(t.old_app);

    const ProcessOutput out = t.run({"update"});
    EXPECT_EQ(out.exit_code, 1) << c.why;
    EXPECT_EQ(out.stdout_bytes, "Updating from 0.3.9 to 0.4.0\u2026\n") << c.why;
    std::string error = out.stderr_bytes.substr(0, out.stderr_bytes.size() - 1);
    // The download folder's random name, where the text holds it.
    const std::string folder_prefix = t.tmp.string() + "/quorvel-hub-update-";
    if (const auto at = error.find(folder_prefix); at != std::string::npos) {
      error.replace(at, folder_prefix.size() + 6, "~");
    }
    if (c.why == std::string("copy fails")) {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    } else {
      EXPECT_EQ(error, c.error) << c.why;
    }
    EXPECT_NE(t.log().find("hub.update: Desktop app update failed; the Hub keeps running: "), std::string::npos)
        << c.why << "\n"
        << t.log();
    EXPECT_EQ(tree_of(t.old_app), old_tree) << c.why;
    EXPECT_EQ(beside_bundle(t), std::vector<std::string>{}) << c.why;
    EXPECT_TRUE(update_folders(t.tmp).empty()) << c.why;
    EXPECT_EQ(t.compose_downs(), 0u) << c.why;
    EXPECT_EQ(test::read_text(t.hdiutil_log).find("detach ") != std::string::npos, c.detached) << c.why;
  }
}

// A release whose program does not start: the old bundle is never replaced, the
// Hub is never stopped, the update fails with one line and says so in the
// log, and the old program still answers.
TEST(UpdateCli, ANewProgramThatDoesNotStartLeavesTheOldOneInstalledAndTheHubRunning) {
  const auto ran = run_process(QZ_HUB_BINARY, {"--version"});
  ASSERT_TRUE(ran.ok());
  const ProcessOutput running = *ran;
  ASSERT_EQ(running.exit_code, 0);
  const struct {
    const char* why;
    std::function<void(const fs::path& program)> arrange;
    std::string failure;
  } cases[] = {
      {"not executable", [](const fs::path& p) { fs::permissions(p, fs::perms(0644)); },
       "it could not be run: Permission denied (os error 13)"},
      {"answers the old version",
       [](const fs::path& p) { test::write_text(p, "#!/bin/sh\necho 'quorvel-hub 0.3.9'\n"); },
       "it reports version 0.3.9 instead of 0.4.0"},
      {"fails at once", [](const fs::path& p) { test::write_text(p, "#!/bin/sh\nexit 3\n"); },
       "its --version run ended with exit status: 3"},
      {"prints no version", [](const fs::path& p) { test::write_text(p, "#!/bin/sh\necho hello\n"); },
       "it printed no version"},
  };
  for (const auto& c : cases) {
    UpdateRun t;
    c.arrange(t.new_app / "Contents/MacOS/quorvel-hub");
    const auto old_tree = tree_of(t.old_app);

    const ProcessOutput out = t.run({"update"});
    const std::string error =
        "The new version failed its start check (" + c.failure + "); the installed version was left in place";
    EXPECT_EQ(out.exit_code, 1) << c.why;
    EXPECT_EQ(out.stdout_bytes, "Updating from 0.3.9 to 0.4.0\u2026\n") << c.why;
    EXPECT_EQ(out.stderr_bytes, error + "\n") << c.why;

    EXPECT_EQ(tree_of(t.old_app), old_tree) << c.why;
    EXPECT_EQ(beside_bundle(t), std::vector<std::string>{}) << c.why;
    const ProcessOutput still = t.run({"--version"});
    EXPECT_EQ(still.exit_code, 0) << c.why;
    EXPECT_EQ(still.stdout_bytes, running.stdout_bytes) << c.why;
    EXPECT_EQ(t.compose_downs(), 0u) << c.why;
    for (const auto& call : t.docker.calls()) {
      EXPECT_EQ(std::find(call.argv.begin(), call.argv.end(), "stop"), call.argv.end()) << c.why;
    }
    EXPECT_NE(t.log().find("hub.update: Desktop app update failed; the Hub keeps running: " + error), std::string::npos)
        << c.why << "\n"
        << t.log();
    EXPECT_NE(test::read_text(t.hdiutil_log).find("detach "), std::string::npos) << c.why;
    EXPECT_TRUE(update_folders(t.tmp).empty()) << c.why;
    EXPECT_FALSE(fs::exists(t.record)) << c.why << ": nothing was relaunched";
  }
}

// Build metadata never tells versions apart: a release offered with it is
// installed when its program prints the version without it.
TEST(UpdateCli, AReleaseWithBuildMetadataInstallsWhenItsProgramOmitsIt) {
  UpdateRun t;
  t.write_releases("0.4.0+build.7", fmt::format(R"({{"url":"@/v0.4.0/Quorvel-Hub.dmg","sha256":"{}","size":{}}})",
                                                sha256_hex(kImage), kImage.size()));
  const auto new_tree = tree_of(t.new_app);

  const ProcessOutput out = t.run({"update"});
  EXPECT_EQ(out.exit_code, 0) << out.stderr_bytes;
  EXPECT_EQ(out.stdout_bytes, "Updating from 0.3.9 to 0.4.0+build.7\u2026\n");
  EXPECT_EQ(out.stderr_bytes, "");
  EXPECT_EQ(tree_of(t.old_app), new_tree);
  EXPECT_TRUE(test::eventually([&] { return fs::exists(t.record); })) << "the new program never ran";
}

// Where this copy cannot install a disk image (a program outside a bundle,
// as a plain install lays it out, or no hdiutil), `update` says so with the
// releases page before it announces or downloads anything, and never makes a
// bundle of its own elsewhere.
TEST(UpdateCli, WhereNothingCanBeInstalledItSaysSoAtOnceAndDownloadsNothing) {
  const std::string head = "This copy of Quorvel Hub cannot install updates itself: ";
  const std::string tail = std::string(". Download the new version from ") + std::string(RELEASES_PAGE_URL) + "\n";
  const bool applications_before = fs::exists("/Applications/New.app");
  const struct {
    const char* why;
    bool in_bundle;
    bool hdiutil;
    std::string error;
  } cases[] = {
      {"installed outside a bundle", false, true, head + "it does not run from a .app bundle" + tail},
      {"no disk-image tool", true, false, head + "the disk-image tool hdiutil is missing" + tail},
  };
  for (const auto& c : cases) {
    UpdateRun t;
    fs::path program = t.old_program;
    if (!c.in_bundle) {
      program = t.sb.root() / "prefix/bin/quorvel-hub";
      fs::create_directories(program.parent_path());
      fs::copy_file(QZ_HUB_BINARY, program);
    }
    if (!c.hdiutil) fs::remove(t.sb.bin() / "hdiutil");

    const auto out = run_process(program.string(), {"update"}, ProcessOptions{.time_limit = Millis{120000}});
    ASSERT_TRUE(out.ok()) << c.why;
    EXPECT_EQ(out->exit_code, 1) << c.why;
    EXPECT_EQ(out->stdout_bytes, "") << c.why;
    EXPECT_EQ(out->stderr_bytes, c.error) << c.why;
    EXPECT_EQ(t.server->paths(), (std::vector<std::string>{"/latest.json", "/v0.4.0/manifest.json"})) << c.why;
    EXPECT_FALSE(fs::exists(t.hdiutil_log)) << c.why;
    EXPECT_TRUE(update_folders(t.tmp).empty()) << c.why;
    EXPECT_EQ(t.compose_downs(), 0u) << c.why;
    EXPECT_EQ(fs::exists("/Applications/New.app"), applications_before) << c.why;
  }
}

// An update killed during its download leaves its folder with the partial
// installer; the next update removes it, and leaves alone the folder of an
// update that is still running.
TEST(UpdateCli, AKilledUpdatesFolderGoesAtTheNextUpdate) {
  UpdateRun t;
  t.server->set_answer("/v0.4.0/Quorvel-Hub.dmg", ReleaseAnswer{.body = kImage, .stall_after_bytes = 5});
  const fs::path live = t.tmp / "quorvel-hub-update-Live01";
  test::write_text(live / "Quorvel-Hub.dmg", "still coming");
  const int live_lock = ::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(live_lock, LOCK_EX | LOCK_NB), 0);

  fs::path killed;
  {
    test::BackgroundProcess first({t.old_program.string(), "update"}, test::BackgroundProcess::Stop::kill_group);
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(test::eventually([&] {
      for (const std::string& folder : update_folders(t.tmp)) {
        std::error_code ec;
        if (folder != live.string() && fs::file_size(fs::path(folder) / "Quorvel-Hub.dmg", ec) == 5) {
          killed = folder;
          return true;
        }
      }
      return false;
    }));
  }  // SIGKILL mid-download
  ASSERT_TRUE(fs::exists(killed / "Quorvel-Hub.dmg")) << "a kill leaves the folder behind";

  t.server->set_answer("/v0.4.0/Quorvel-Hub.dmg", ReleaseAnswer{.status = 404});
  const ProcessOutput out = t.run({"update"});
  EXPECT_EQ(out.stderr_bytes, "Download returned HTTP 404 Not Found\n");
  EXPECT_EQ(update_folders(t.tmp), std::vector<std::string>{live.string()});
  EXPECT_EQ(test::read_text(live / "Quorvel-Hub.dmg"), "still coming");
  ::close(live_lock);
}

std::string version_answer(const fs::path& program) {
  const auto out = run_process(program.string(), {"--version"}, ProcessOptions{.time_limit = Millis{60000}});
  if (!out.ok()) return "not run: " + out.error();
  return fmt::format("{} {}", out->exit_code.value_or(-1), out->stdout_bytes);
}

// The new program of a release that answers "--version" as 0.4.0 (`good`)
// or fails its check (exit 3); started otherwise it records that it ran.
void set_new_program(UpdateRun& t, bool good) {
  const fs::path program = t.new_app / "Contents/MacOS/quorvel-hub";
  test::write_text(program, good ? fmt::format("#!/bin/sh\n"
                                               "if [ \"$1\" = --version ]; then echo 'quorvel-hub v0.4.0'; exit 0; fi\n"
                                               "echo \"$*\" > '{}'\n",
                                               t.record.string())
                                 : "#!/bin/sh\nexit 3\n");
  fs::permissions(program, fs::perms(0755));
}

// A point of the update where the kill lands: the `nth` call of `syscall` by
// the update's thread, before the call takes effect.
struct KillPoint {
  std::string syscall;
  int nth;
  std::string call;  // the traced call, for the failure messages
};

// The file and process calls of the update's own thread, as strace sees them.
// Only calls whose number does not depend on the machine's speed: a child's
// exit is polled (wait4 with WNOHANG) as often as its output arrives, so the
// n-th wait4 of one run may never come in the next.
constexpr const char* kTracedCalls =
    "openat,mkdir,mkdirat,rename,renameat,renameat2,unlink,unlinkat,rmdir,chmod,fchmodat,copy_file_range,sendfile,"
    "clone,clone3,vfork";

// The sanitizers' leak check cannot run under a tracer.
ProcessOptions traced_options() {
  return ProcessOptions{.env = {{"ASAN_OPTIONS", "detect_leaks=0"}}, .time_limit = Millis{120000}};
}

// The old bundle as the fixture lays it out.
void reinstall_old_bundle(UpdateRun& t) {
  fs::create_directories(t.old_program.parent_path());
  std::error_code linked;
  fs::create_hard_link(QZ_HUB_BINARY, t.old_program, linked);
  if (linked) fs::copy_file(QZ_HUB_BINARY, t.old_program);
  test::write_text(t.old_app / "Contents/Info.plist", "old bundle");
}

// One update traced from start to end. Its calls from the making of its
// download folder to its removal (the update proper) give `count` kill points
// spread evenly over them, plus an exchange and the call after it.
std::vector<KillPoint> kill_points(UpdateRun& t, bool good, std::size_t count) {
  // The calls are counted from the program's start, so the traced run must
  // find what each killed run finds: the data folder's files made by an
  // earlier update.
  EXPECT_EQ(t.run({"update"}).exit_code, good ? 0 : 1);
  if (good) {
    t.old_app = t.sb.root() / "traced/Old.app";
    t.old_program = t.old_app / "Contents/MacOS/quorvel-hub";
    reinstall_old_bundle(t);
  }
  const fs::path trace = t.sb.root() / "trace.txt";
  const auto out = run_process(
      "strace",
      {"-qq", "-o", trace.string(), "-e", std::string("trace=") + kTracedCalls, t.old_program.string(), "update"},
      traced_options());
  EXPECT_TRUE(out.ok() && out->exit_code == (good ? 0 : 1)) << (out.ok() ? out->stderr_bytes : out.error());
  std::vector<KillPoint> calls;
  std::map<std::string, int> seen;
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t exchange = 0;
  std::istringstream lines(test::read_text(trace));
  for (std::string line; std::getline(lines, line);) {
    const auto paren = line.find('(');
    if (paren == std::string::npos || line.starts_with("---") || line.starts_with("+++")) continue;
    const std::string name = line.substr(0, paren);
    calls.push_back(KillPoint{name, ++seen[name], line});
    if (start == 0 && line.find("quorvel-hub-update-") != std::string::npos) start = calls.size() - 1;
    if (line.find("quorvel-hub-update-") != std::string::npos) end = calls.size() - 1;
    if (name == "renameat2" && line.find(".Old.app.update-") != std::string::npos) exchange = calls.size() - 1;
  }
  EXPECT_GT(end, start) << "the update never made and removed its download folder";
  std::vector<std::size_t> picked;
  for (std::size_t i = 0; i < count; ++i) picked.push_back(start + i * (end - start) / (count - 1));
  if (exchange > 0) {
    picked.push_back(exchange);
    picked.push_back(exchange + 1);
  }
  std::sort(picked.begin(), picked.end());
  picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
  std::vector<KillPoint> points;
  for (const std::size_t i : picked) points.push_back(calls[i]);
  return points;
}

// The update run under strace, which kills it with SIGKILL on entry to the
// chosen call; nothing of the update runs past that point.
void update_killed_at(UpdateRun& t, const KillPoint& at) {
  const auto out =
      run_process("strace",
                  {"-qq", "-o", "/dev/null", "-e", "trace=" + at.syscall, "-e",
                   fmt::format("inject={}:signal=KILL:when={}", at.syscall, at.nth), t.old_program.string(), "update"},
                  traced_options());
  ASSERT_TRUE(out.ok()) << out.error();
  // strace ends as its program did: killed.
  EXPECT_EQ(out->signal, SIGKILL) << at.call << "\n" << out->stderr_bytes;
}

// SIGKILL at points spread over the whole update of a release whose program
// fails its check (lock, download, attach, copy, proof, detach, clean-up):
// after each kill and one later update, the old bundle is in place and
// answers, and nothing the killed update made is left.
TEST(UpdateKilled, ABrokenReleaseNeverReplacesTheOldBundleAndTheNextUpdateMends) {
  UpdateRun t(true);
  set_new_program(t, false);
  const auto old_tree = tree_of(t.old_app);
  const std::string old_answer = version_answer(t.old_program);
  const std::vector<KillPoint> points = kill_points(t, false, 20);
  ASSERT_GE(points.size(), 20u);
  const std::string failure =
      "The new version failed its start check (its --version run ended with exit status: 3); the installed "
      "version was left in place\n";
  for (const KillPoint& at : points) {
    update_killed_at(t, at);
    EXPECT_EQ(tree_of(t.old_app), old_tree) << at.call;

    // The old program runs and names its own version in its first line.
    const ProcessOutput later = t.run({"update"});
    EXPECT_EQ(later.stdout_bytes, "Updating from 0.3.9 to 0.4.0\u2026\n") << at.call;
    EXPECT_EQ(later.stderr_bytes, failure) << at.call;
    EXPECT_EQ(tree_of(t.old_app), old_tree) << at.call;
    EXPECT_EQ(beside_bundle(t), std::vector<std::string>{}) << at.call;
    EXPECT_EQ(update_folders(t.tmp), std::vector<std::string>{}) << at.call;
  }
  EXPECT_EQ(version_answer(t.old_program), old_answer);
  std::printf("%zu kill points\n", points.size());
}

// The same over the update of a good release: after each kill the path holds
// the whole old bundle or the whole new one, and each answers its version.
// Then the next run mends: an update from the old bundle completes, a launch
// from the new one removes what the killed update left beside it.
TEST(UpdateKilled, AGoodReleaseLeavesTheOldOrTheNewBundleAndTheNextRunMends) {
  UpdateRun t(true);
  set_new_program(t, true);
  const auto old_tree = tree_of(t.old_app);
  const auto new_tree = tree_of(t.new_app);
  const std::string old_answer = version_answer(t.old_program);
  std::vector<KillPoint> points = kill_points(t, true, 20);
  ASSERT_GE(points.size(), 20u);
  std::size_t old_kept = 0;
  std::size_t new_in_place = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const KillPoint& at = points[i];
    // A bundle of its own per point: the relaunch an update started runs the
    // program at its own path a second later, never a bundle laid out anew.
    t.old_app = t.sb.root() / fmt::format("apps{}", i) / "Old.app";
    t.old_program = t.old_app / "Contents/MacOS/quorvel-hub";
    reinstall_old_bundle(t);
    update_killed_at(t, at);

    const auto tree = tree_of(t.old_app);
    ASSERT_TRUE(tree == old_tree || tree == new_tree) << at.call << ": a broken bundle, or none, is in place";
    if (tree == old_tree) {
      ++old_kept;
      EXPECT_EQ(version_answer(t.old_program), old_answer) << at.call;
      const ProcessOutput later = t.run({"update"});
      EXPECT_EQ(later.exit_code, 0) << at.call << "\n" << later.stderr_bytes;
      EXPECT_EQ(tree_of(t.old_app), new_tree) << at.call;
    } else {
      ++new_in_place;
      EXPECT_EQ(version_answer(t.old_program), "0 quorvel-hub v0.4.0\n") << at.call;
      // A launch of a real program from the bundle, as the relaunch's would be.
      const fs::path launcher = t.old_app / "Contents/MacOS/launcher";
      std::error_code linked;
      fs::create_hard_link(QZ_HUB_BINARY, launcher, linked);
      if (linked) fs::copy_file(QZ_HUB_BINARY, launcher);
      (void)run_process(launcher.string(), {"--detached"}, ProcessOptions{.time_limit = Millis{120000}});
      fs::remove(launcher);
      EXPECT_EQ(tree_of(t.old_app), new_tree) << at.call;
    }
    EXPECT_EQ(beside_bundle(t), std::vector<std::string>{}) << at.call;
    EXPECT_EQ(update_folders(t.tmp), std::vector<std::string>{}) << at.call;
  }
  EXPECT_GT(old_kept, 0u);
  EXPECT_GT(new_in_place, 0u);
  std::printf("%zu kill points: the old bundle in place after %zu, the new one after %zu\n", points.size(), old_kept,
              new_in_place);
}

// A staging folder that an earlier removal could not empty: it holds a part
// of an older bundle under a name that comes before any other, its mark as
// this version (`mark` "staging\n") or the previous one ("") leaves it.
fs::path make_partial_staging(const UpdateRun& t, const std::string& mark) {
  const fs::path partial = t.old_app.parent_path() / ".Old.app.update-000000";
  test::write_text(partial / STAGING_MARKER, mark);
  test::write_text(partial / "Old.app.old/Contents/Info.plist", "part of an older bundle");
  return partial;
}

// `quorvel-hub update` under strace (with `strace_args`), where each one-step
// exchange answers EINVAL as on a file system without it, in a private mount
// namespace where `read_only` cannot be written, so that no mend removes it;
// then `after` answers there. Otherwise why it could not run.
std::string update_without_exchange(const UpdateRun& t, const fs::path& read_only,
                                    const std::vector<std::string>& strace_args,
                                    const std::function<std::string(const ProcessOutput&)>& after) {
  return test::run_with_private_mounts(t.sb.root() / "mounts", {}, [&]() -> std::string {
    if (::mount(read_only.c_str(), read_only.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, read_only.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return std::string("read-only bind mount: ") + std::strerror(errno);
    }
    std::vector<std::string> args{"-qq", "-e", "trace=rename,renameat2", "-e", "inject=renameat2:error=EINVAL"};
    args.insert(args.end(), strace_args.begin(), strace_args.end());
    args.insert(args.end(), {t.old_program.string(), "update"});
    const auto out = run_process("strace", args, traced_options());
    if (!out.ok()) return out.error();
    return after(*out);
  });
}

// Where the file system cannot exchange two folders in one step, an update
// of a good release killed between moving the old bundle aside and putting
// the new one in place leaves the path empty, with a partial staging folder
// beside it (make_partial_staging): the mend puts back the whole bundle the
// killed update moved aside, never the part, and the part goes once it can
// be removed.
TEST(UpdateKilled, BetweenTheTwoRenamesTheMendPutsBackTheWholeBundleNeverAPart) {
  QZ_REQUIRE_PRIVATE_MOUNTS();
  for (const std::string mark : {"staging\n", ""}) {
    // Which rename of the update puts the new bundle in place, counted in an
    // update of the same layout that runs to its end.
    std::string nth;
    {
      UpdateRun traced(true);
      set_new_program(traced, true);
      const fs::path trace = traced.sb.root() / "trace.txt";
      nth = update_without_exchange(traced, make_partial_staging(traced, mark) / "Old.app.old/Contents",
                                    {"-o", trace.string()}, [&](const ProcessOutput& out) {
                                      if (out.exit_code != 0) return "the traced update failed: " + out.stderr_bytes;
                                      const std::string into_place = fmt::format(", \"{}\")", traced.old_app.string());
                                      int renames = 0;
                                      std::istringstream lines(test::read_text(trace));
                                      for (std::string line; std::getline(lines, line);) {
                                        if (!line.starts_with("rename(")) continue;
                                        ++renames;
                                        if (line.find(into_place) != std::string::npos) return std::to_string(renames);
                                      }
                                      return std::string("no rename put the new bundle in place");
                                    });
    }
    ASSERT_TRUE(!nth.empty() && nth.find_first_not_of("0123456789") == std::string::npos) << nth;

    UpdateRun t(true);
    set_new_program(t, true);
    const auto old_tree = tree_of(t.old_app);
    const std::string old_answer = version_answer(t.old_program);
    const fs::path part = make_partial_staging(t, mark) / "Old.app.old/Contents";
    const std::string answer = update_without_exchange(
        t, part, {"-o", "/dev/null", "-e", "inject=rename:signal=KILL:when=" + nth}, [&](const ProcessOutput& out) {
          if (out.signal != SIGKILL) return "not killed: " + out.stderr_bytes;
          if (fs::exists(fs::symlink_status(t.old_app))) return std::string("killed, but not between the renames");
          const Status mended = mend_interrupted_update(t.old_app, fs::path("Contents/MacOS/quorvel-hub"));
          return mended.ok() ? std::string("mended") : mended.error();
        });
    ASSERT_EQ(answer, "mended") << mark;
    EXPECT_EQ(tree_of(t.old_app), old_tree) << mark;
    EXPECT_EQ(version_answer(t.old_program), old_answer) << mark;
    EXPECT_EQ(beside_bundle(t), std::vector<std::string>{".Old.app.update-000000"}) << mark;
    EXPECT_EQ(test::read_text(part / "Info.plist"), "part of an older bundle") << mark;
    // Writable again: the next mend removes the part.
    EXPECT_TRUE(mend_interrupted_update(t.old_app).ok()) << mark;
    EXPECT_EQ(beside_bundle(t), std::vector<std::string>{}) << mark;
    EXPECT_EQ(tree_of(t.old_app), old_tree) << mark;
  }
}

// Two updates of a broken release started together: one installs (and
// fails its check), the other answers at once that an update is being
// installed. The old bundle stays, and each line says what happened.
TEST(UpdateCli, TwoUpdatesAtOnceOneInstallsTheOtherSaysSo) {
  UpdateRun t(true);
  // The disk-image tool holds the attach until the test lets it go, so that
  // both updates are surely under way together.
  const fs::path reached = t.sb.root() / "reached";
  const fs::path go = t.sb.root() / "go";
  t.sb.add_program("hdiutil", fmt::format("#!/bin/sh\n"
                                          "if [ \"$1\" = attach ]; then\n"
                                          "  : > '{}'\n"
                                          "  while [ ! -e '{}' ]; do sleep 0.05; done\n"
                                          "  printf '<plist>\\n\\t<string>{}</string>\\n</plist>\\n'\n"
                                          "fi\n",
                                          reached.string(), go.string(), t.volume.string()));
  set_new_program(t, false);
  const auto old_tree = tree_of(t.old_app);
  const std::string old_answer = version_answer(t.old_program);

  struct Run {
    ProcessOutput out;
    bool done = false;
  };
  std::array<Run, 2> runs;
  std::array<std::thread, 2> threads;
  std::mutex m;
  for (std::size_t i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      auto out = run_process(t.old_program.string(), {"update"}, ProcessOptions{.time_limit = Millis{300000}});
      std::lock_guard<std::mutex> lock(m);
      if (out.ok()) runs[i].out = *out;
      runs[i].done = true;
    });
  }
  const auto finished = [&] {
    std::lock_guard<std::mutex> lock(m);
    return static_cast<int>(runs[0].done) + static_cast<int>(runs[1].done);
  };
  // One takes the install and waits in the attach; the other, whenever it
  // gets there, finds the install taken and ends.
  EXPECT_TRUE(test::eventually([&] { return fs::exists(reached) && finished() == 1; }, std::chrono::seconds(120)));
  test::write_text(go, "");
  for (auto& th : threads) th.join();

  std::vector<std::string> lines = {runs[0].out.stderr_bytes, runs[1].out.stderr_bytes};
  // The busy line sorts first ("A" before "T").
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0], std::string(UPDATE_ALREADY_INSTALLING) + "\n");
  EXPECT_EQ(lines[1],
            "The new version failed its start check (its --version run ended with exit status: 3); the installed "
            "version was left in place\n");
  EXPECT_EQ(runs[0].out.exit_code, 1);
  EXPECT_EQ(runs[1].out.exit_code, 1);
  EXPECT_EQ(tree_of(t.old_app), old_tree);
  EXPECT_EQ(version_answer(t.old_program), old_answer);
  EXPECT_EQ(beside_bundle(t), std::vector<std::string>{});
  EXPECT_EQ(update_folders(t.tmp), std::vector<std::string>{});
  EXPECT_EQ(t.compose_downs(), 0u);
}

// Every update mends first, also one that then installs nothing: our
// staging folder beside the bundle and a killed update's download folder go,
// a user's folder of the same shape stays with its files.
TEST(UpdateCli, EveryUpdateMendsFirstEvenWhenItInstallsNothing) {
  const struct {
    const char* why;
    std::function<void(UpdateRun&)> arrange;
    std::string out;
    std::string err;
  } cases[] = {
      {"already on the latest version", [](UpdateRun& t) { t.write_releases("0.3.9", ""); },
       "Already on latest version (0.3.9)\n", ""},
      {"the check fails", [](UpdateRun& t) { t.server->set_answer("/latest.json", ReleaseAnswer{.status = 500}); }, "",
       "latest.json returned HTTP 500 Internal Server Error\n"},
  };
  for (const auto& c : cases) {
    UpdateRun t;
    c.arrange(t);
    const fs::path apps = t.old_app.parent_path();
    test::write_text(apps / ".Old.app.update-Ab12Cd" / STAGING_MARKER, "");
    test::write_text(apps / ".Old.app.update-Ab12Cd/Old.app/Contents/Info.plist", "partial copy");
    test::write_text(apps / ".Old.app.update-backup/Contents/Info.plist", "the user's");
    test::write_text(t.tmp / "quorvel-hub-update-Kild01/Quorvel-Hub.dmg", "partial");

    const ProcessOutput out = t.run({"update"});
    EXPECT_EQ(out.stdout_bytes, c.out) << c.why;
    EXPECT_EQ(out.stderr_bytes, c.err) << c.why;
    EXPECT_EQ(beside_bundle(t), std::vector<std::string>{".Old.app.update-backup"}) << c.why;
    EXPECT_EQ(test::read_text(apps / ".Old.app.update-backup/Contents/Info.plist"), "the user's") << c.why;
    EXPECT_EQ(update_folders(t.tmp), std::vector<std::string>{}) << c.why;
  }
}

// Two updates of one bundle, the first held in its new program's
// "--version" proof: the second comes from another data folder (another
// HOME), or runs where taking a lock fails (ENOLCK, injected with strace).
// Neither may mend or install: it answers at once. The bundle that ends up
// at the application's path answers its "--version", and nothing of ours is
// left.
TEST(UpdateCli, ASecondUpdateOfTheBundleNeverTouchesTheFirstOnesInstall) {
  struct Row {
    const char* why;
    bool no_locks;  // the second runs under strace, its flock failing with ENOLCK
    std::string out;
    std::string err;  // "@" for the lock file's path
  };
  const Row rows[] = {
      {"another data folder", false, "Updating from 0.3.9 to 0.4.0\u2026\n",
       std::string(UPDATE_ALREADY_INSTALLING) + "\n"},
      {"no locks on the file system", true, "", "Cannot use the update lock @: No locks available (os error 37)\n"},
  };
  for (const Row& c : rows) {
    UpdateRun t(true);
    const fs::path reached = t.sb.root() / "reached";
    const fs::path go = t.sb.root() / "go";
    fs::create_directories(reached);
    const fs::path program = t.new_app / "Contents/MacOS/quorvel-hub";
    test::write_text(program, fmt::format("#!/bin/sh\n"
                                          "if [ \"$1\" = --version ]; then\n"
                                          "  : > '{}/'$$\n"
                                          "  while [ ! -e '{}' ]; do sleep 0.05; done\n"
                                          "  echo 'quorvel-hub v0.4.0'; exit 0\n"
                                          "fi\n"
                                          "echo \"$*\" > '{}'\n",
                                          reached.string(), go.string(), t.record.string()));
    fs::permissions(program, fs::perms(0755));
    const auto old_tree = tree_of(t.old_app);
    const auto new_tree = tree_of(t.new_app);

    std::mutex m;
    std::optional<ProcessOutput> first;
    std::optional<ProcessOutput> second;
    std::thread first_run([&] {
      auto out = run_process(t.old_program.string(), {"update"}, ProcessOptions{.time_limit = Millis{300000}});
      std::lock_guard<std::mutex> lock(m);
      first = out.ok() ? *out : ProcessOutput{};
    });
    const auto proofs = [&] { return std::distance(fs::directory_iterator(reached), fs::directory_iterator()); };
    ASSERT_TRUE(test::eventually([&] { return proofs() == 1; }, std::chrono::seconds(120))) << c.why;

    std::thread second_run([&] {
      Result<ProcessOutput> out = make_error("");
      if (c.no_locks) {
        out = run_process("strace",
                          {"-f", "-qq", "-o", "/dev/null", "-e", "trace=flock", "-e", "inject=flock:error=ENOLCK",
                           t.old_program.string(), "update"},
                          traced_options());
      } else {
        const fs::path other = t.sb.root() / "other-home";
        out = run_process(t.old_program.string(), {"update"},
                          ProcessOptions{.env = {{"HOME", other.string()},
                                                 {"XDG_DATA_HOME", (other / "data").string()},
                                                 {"XDG_CONFIG_HOME", (other / "config").string()}},
                                         .time_limit = Millis{300000}});
      }
      std::lock_guard<std::mutex> lock(m);
      second = out.ok() ? *out : ProcessOutput{};
    });
    // The second ends by itself, or (the fault) reaches a proof of its own.
    bool first_still_held = true;
    EXPECT_TRUE(test::eventually(
        [&] {
          std::lock_guard<std::mutex> lock(m);
          first_still_held = !first.has_value();
          return second.has_value() || proofs() > 1;
        },
        std::chrono::seconds(120)))
        << c.why;
    // On a machine slow enough for the first proof to run past its time
    // limit before the second got under way, the first has ended and the
    // second may rightly install: only the end state is checked then.
    if (first_still_held) {
      EXPECT_EQ(proofs(), 1) << c.why << ": only the first update proved a program";
    }
    test::write_text(go, "");
    first_run.join();
    second_run.join();

    std::string err = c.err;
    if (const auto at = err.find('@'); at != std::string::npos) err.replace(at, 1, install_lock_path(t.old_app));
    if (first_still_held) {
      EXPECT_EQ(second->exit_code, 1) << c.why;
      EXPECT_EQ(second->stdout_bytes, c.out) << c.why;
      EXPECT_EQ(second->stderr_bytes, err) << c.why;
    }
    // The first installs, unless its proof ran past its time limit on a slow
    // machine. Whichever bundle ends up in place answers its version.
    if (first->exit_code != 0) {
      EXPECT_EQ(first->stderr_bytes,
                "The new version failed its start check (it did not answer --version in time); the installed "
                "version was left in place\n")
          << c.why;
    }
    if (first->exit_code == 0 || second->exit_code == 0) {
      EXPECT_EQ(tree_of(t.old_app), new_tree) << c.why;
      EXPECT_EQ(version_answer(t.old_program), "0 quorvel-hub v0.4.0\n") << c.why;
    } else {
      EXPECT_EQ(tree_of(t.old_app), old_tree) << c.why;
      EXPECT_EQ(version_answer(t.old_program).rfind("0 quorvel-hub", 0), 0u) << c.why;
    }
    EXPECT_EQ(beside_bundle(t), std::vector<std::string>{}) << c.why;
    EXPECT_EQ(update_folders(t.tmp), std::vector<std::string>{}) << c.why;
  }
}

}  // namespace
}  // namespace qz
