// The desktop sign-in wait against a loopback server playing the Hub, next
// to two bare libcurl POSTs to the same server, each on a fresh handle (the
// least the handshake's two requests can cost).
//
//   qz_bench_sign_in_wait [rounds]
//
// Alternates one handshake and one bare pair per round; prints the median
// (p50) of each and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/commands/sign_in_wait.h"
#include "core/platform/paths.h"
#include "tests/support/http_server.h"
#include "tests/support/sandbox.h"

namespace {

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

bool bare_post(const std::string& url) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
  const bool ok = curl_easy_perform(curl) == CURLE_OK;
  curl_easy_cleanup(curl);
  return ok;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  qz::test::Sandbox sandbox;
  qz::test::HttpServer server;
  const qz::HubPaths paths = qz::default_hub_paths(sandbox.data_dir());
  qz::test::write_text(paths.env_file, "API_PORT=" + std::to_string(server.port()) + "\n");
  qz::test::write_text(sandbox.data_dir() / "state" / "settings.json", R"({"hubLocalKey":"bench-key"})");
  server.set_handler([](const qz::test::HttpRequest& r) -> std::optional<qz::test::HttpAnswer> {
    qz::test::HttpAnswer a;
    if (r.path.find("challenge") != std::string::npos) {
      a.body = R"({"nonce":"0123456789abcdef0123456789abcdef"})";
    } else {
      a.status = 204;
      a.body = "";
    }
    return a;
  });
  const std::string window = server.origin() + "/hub/";
  std::vector<double> wait_ms, bare_ms;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    const qz::SignInWaitOutcome outcome = qz::sign_in_wait_handshake(window, paths);
    wait_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (outcome.kind != qz::SignInWaitOutcome::Kind::accepted) {
      fmt::print(stderr, "handshake: {}\n", qz::sign_in_wait_outcome_text(outcome));
      return 1;
    }
    start = std::chrono::steady_clock::now();
    if (!bare_post(server.origin() + "/a") || !bare_post(server.origin() + "/b")) return 1;
    bare_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  fmt::print("p50 sign-in wait {:.3f} ms, two bare POSTs {:.3f} ms, ratio {:.2f} over {} rounds\n", median(wait_ms),
             median(bare_ms), median(wait_ms) / median(bare_ms), rounds);
  return 0;
}
