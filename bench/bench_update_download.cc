// The updater's download and verification of one installer, as the update
// runs them: the GET streamed into a file through one 8 KiB buffer, then
// the size and SHA-256 checks.
//
//   qz_bench_update_download <url> <file> <size> <sha256>
//   qz_bench_update_download check
//
// Prints the wall time in milliseconds and the process's peak resident set
// in KiB on one line: "ms=<n> peak_kib=<n>". The URL's host must be the
// build's release host, and its certificate trusted by the build (the
// QZ_RELEASE_CA_BUNDLE setting); bench/run.sh configures a build for that.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "core/updater/desktop_update.h"
#include "core/updater/release_client.h"
#include "core/updater/update_check.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "check") {
    // One update check against the build's release server: latest.json and
    // the manifest of the newer release.
    const auto start = std::chrono::steady_clock::now();
    auto check = qz::check_desktop_update("0.3.9");
    if (!check) {
      std::fprintf(stderr, "%s\n", check.error().c_str());
      return 1;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    fmt::print("ms={} latest={} url={}\n", ms.count(), check->latestVersion, check->downloadUrl);
    return 0;
  }
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <url> <file> <size> <sha256>\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const std::filesystem::path file = argv[2];
  const auto size = std::stoull(argv[3]);
  const std::string sha = argv[4];
  const auto start = std::chrono::steady_clock::now();
  if (auto got = qz::download_installer(url, file, qz::default_update_endpoint().host, size); !got) {
    std::fprintf(stderr, "%s\n", got.error().c_str());
    return 1;
  }
  // The file is named *.dmg by the caller, so that the whole check runs.
  if (auto ok = qz::verify_installer(file, size, sha); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    return 1;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  fmt::print("ms={} peak_kib={}\n", ms.count(), usage.ru_maxrss);
  return 0;
}
