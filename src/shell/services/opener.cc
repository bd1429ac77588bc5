#include "shell/services/opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace qz::shell {

namespace {

constexpr std::array<std::string_view, 4> URL_SCOPE = {"mailto:", "tel:", "http://", "https://"};

// How long a call waits for xdg-open to report; some desktops keep it
// running until the browser window closes.
constexpr auto XDG_OPEN_WAIT = std::chrono::seconds(5);

std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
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

ServiceStatus open_url(const std::string& url) {
  if (!url_in_opener_scope(url)) return service_error("Not allowed to open url " + url);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener reads nothing of ours; its output goes where ours goes.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  // A child inherits ignored signals; the opener gets the ordinary ones back.
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "xdg-open", &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return service_error("cannot run xdg-open to open " + url + ": " + std::strerror(spawned));

  const auto deadline = std::chrono::steady_clock::now() + XDG_OPEN_WAIT;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return service_ok();
      return service_error("xdg-open could not open " + url + " (" + status_text(status) + ")");
    }
    if (done < 0 && errno != EINTR)
      return service_error("cannot wait for xdg-open: " + std::string(std::strerror(errno)));
    if (std::chrono::steady_clock::now() >= deadline) {
      // Still running: the address is with the desktop now. Someone must
      // still reap the child.
      std::thread([pid] {
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return service_ok();
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

ServiceStatus refuse_page_path(const std::string& path) { return service_error("Not allowed to open path " + path); }

}  // namespace qz::shell
