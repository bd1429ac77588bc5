#include "core/commands/discovery.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/commands/dispatch.h"
#include "core/util/process.h"
#include "tests/support/background_process.h"
#include "tests/support/eventually.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::BackgroundProcess;
using test::Sandbox;
using test::write_text;
using namespace std::chrono_literals;

HubAddress v4(const char* text) {
  HubAddress a;
  a.bytes.resize(4);
  inet_pton(AF_INET, text, a.bytes.data());
  return a;
}

HubAddress v6(const char* text, std::uint32_t index = 0, const char* name = "") {
  HubAddress a;
  a.ipv6 = true;
  a.bytes.resize(16);
  inet_pton(AF_INET6, text, a.bytes.data());
  a.interface_index = index;
  a.interface_name = name;
  return a;
}

TEST(Discovery, HubUrlPerAddress) {
  const struct {
    HubAddress address;
    const char* url;
  } cases[] = {
      {v4("192.0.2.10"), "http://192.0.2.10:5002"},
      {v6("2001:db8::10"), "http://[2001:db8::10]:5002"},
      {v6("2001:0db8:0:0:0:0:0:0010", 3, "eth0"), "http://[2001:db8::10]:5002"},
      {v6("fe80::1", 2, "en0"), "http://[fe80::1%en0]:5002"},
      {v6("febf::1", 2, "en0"), "http://[febf::1%en0]:5002"},
      {v6("fec0::1", 2, "en0"), "http://[fec0::1]:5002"},
      {v6("fe80::1", 0, "en0"), "http://[fe80::1]:5002"},
      {v6("::ffff:192.0.2.1"), "http://[::ffff:192.0.2.1]:5002"},
  };
  for (const auto& c : cases) EXPECT_EQ(hub_url(c.address, 5002), c.url);
}

BrowseEvent resolved(std::uint16_t port, std::vector<HubAddress> addresses) {
  return BrowseEvent{BrowseEvent::Kind::service_resolved, port, std::move(addresses)};
}
BrowseEvent of_kind(BrowseEvent::Kind kind) { return BrowseEvent{kind, 0, {}}; }

// A browser's events, each arriving `after` the previous one on a clock of
// the test's own, which only the waits move.
struct Scripted {
  std::chrono::milliseconds after;
  BrowseEvent event;
};

std::vector<std::string> gather(std::deque<Scripted> script, std::chrono::milliseconds window) {
  SteadyTime now{};
  set_steady_clock_for_testing([&] { return now; });
  auto receive = [&](std::chrono::milliseconds limit) -> std::optional<BrowseEvent> {
    if (script.empty() || script.front().after >= limit) {  // arrives too late for this wait
      if (!script.empty()) script.front().after -= limit;
      now += limit;
      return std::nullopt;
    }
    now += script.front().after;
    BrowseEvent event = std::move(script.front().event);
    script.pop_front();
    return event;
  };
  std::vector<std::string> urls = gather_hub_urls(receive, now + window);
  set_steady_clock_for_testing({});
  return urls;
}

TEST(Discovery, GathersResolvedAddressesInOrderUntilTheWindowEnds) {
  Sandbox sandbox;
  using K = BrowseEvent::Kind;
  const std::vector<std::string> urls =
      gather({{0ms, of_kind(K::search_started)},
              {10ms, of_kind(K::service_found)},
              {10ms, resolved(5002, {v4("192.0.2.10"), v6("2001:db8::10")})},
              {10ms, resolved(5003, {})},
              {500ms, of_kind(K::service_removed)},
              {100ms, resolved(5002, {v4("192.0.2.10")})},
              {10ms, of_kind(K::search_stopped)},
              {2359ms, resolved(5004, {v4("192.0.2.11")})},  // at 2999 ms: inside
              {1ms, resolved(5005, {v4("192.0.2.12")})},     // at 3000 ms: the window is over
              {0ms, resolved(5006, {v4("192.0.2.13")})}},
             3000ms);
  EXPECT_EQ(urls, (std::vector<std::string>{"http://192.0.2.10:5002", "http://[2001:db8::10]:5002",
                                            "http://192.0.2.10:5002", "http://192.0.2.11:5004"}));

  EXPECT_TRUE(gather({{0ms, resolved(5002, {})}}, 3000ms).empty());
}

TEST(Discovery, ChannelHoldsThirtyTwoAndCloseReleasesABlockedSend) {
  BrowseChannel channel(32);
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(channel.send(resolved(static_cast<std::uint16_t>(i), {})));
  auto blocked = std::async(std::launch::async, [&] { return channel.send(resolved(99, {})); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(channel.receive_for(0ms)->port, 0);
  EXPECT_TRUE(blocked.get());

  auto refused = std::async(std::launch::async, [&] { return channel.send(resolved(100, {})); });
  channel.close();
  EXPECT_FALSE(refused.get());
  EXPECT_FALSE(channel.receive_for(0ms).has_value());
}

TEST(Discovery, NoDaemonFailsWithTheBrowsersErrorAndNoFallback) {
  Sandbox sandbox;
  sandbox.set_env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (sandbox.root() / "no-bus").string());
  Result<std::vector<std::string>> urls = discover_hub_urls();
  ASSERT_FALSE(urls.ok());
  EXPECT_EQ(urls.error(), "Multicast DNS browsing could not start (avahi_client_new failed: Daemon not running)");
}

TEST(Discovery, AFailedJobSaysWhatFailed) {
  Sandbox sandbox;
  set_job_panic_for_testing("boom");
  std::promise<std::pair<bool, std::string>> answer;
  dispatch_command({"discover_hubs", "{}", "", [&](bool ok, std::string text) { answer.set_value({ok, text}); }});
  const auto [ok, text] = answer.get_future().get();
  set_job_panic_for_testing(std::nullopt);
  EXPECT_FALSE(ok);
  // The runtime numbers its tasks.
  EXPECT_EQ(std::regex_replace(text, std::regex("task [0-9]+ "), "task N "),
            R"(Hub discovery task failed: task N panicked with message "boom")");
}

// --- Against a real avahi-daemon, in a private network namespace. ---

constexpr char kInNamespace[] = "QZ_IN_AVAHI_NAMESPACE";

// avahi-browse's own view of the Hubs. It waits for every resolution it
// started, and one of a service that has just gone can keep it waiting: a
// run that takes too long is asked again.
Result<ProcessOutput> avahi_browse(const std::string& type) {
  ProcessOptions options;
  options.time_limit = Millis(10000);
  return run_process("avahi-browse", {"-tpr", type}, options);
}

// How many Hubs the daemon lists (avahi-browse's own view).
std::size_t published_hubs() {
  Result<ProcessOutput> out = avahi_browse("_qz-hub._tcp");
  if (!out.ok() || out.value().timed_out) return 0;
  const std::string text = out.value().stdout_text();
  std::size_t n = 0;
  for (std::size_t at = text.find("\n="); at != std::string::npos; at = text.find("\n=", at + 1)) ++n;
  return n + (text.starts_with("=") ? 1 : 0);
}

class InAvahiNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kInNamespace) == nullptr) GTEST_SKIP() << "runs only inside DiscoveryOnAvahi's namespace";
  }
};

TEST_F(InAvahiNamespace, NoHubGivesTheLocalApiOfEnvDev) {
  Sandbox sandbox;
  write_text(sandbox.data_dir() / ".env.dev", "API_PORT=5100\n");
  Result<std::vector<std::string>> urls = discover_hub_urls();
  ASSERT_TRUE(urls.ok()) << urls.error();
  EXPECT_EQ(urls.value(), std::vector<std::string>{"http://localhost:5100"});

  fs::remove(sandbox.data_dir() / ".env.dev");
  urls = discover_hub_urls();
  ASSERT_TRUE(urls.ok()) << urls.error();
  EXPECT_EQ(urls.value(), std::vector<std::string>{"http://localhost:5002"});
}

TEST_F(InAvahiNamespace, PublishedHubsGiveTheirUrls) {
  Sandbox sandbox;
  write_text(sandbox.data_dir() / ".env.dev", "API_PORT=5100\n");
  BackgroundProcess a({"avahi-publish", "-s", "hub-a", "_qz-hub._tcp", "5002"});
  BackgroundProcess b({"avahi-publish", "-s", "hub-b", "_qz-hub._tcp", "5003"});
  ASSERT_TRUE(test::eventually([] { return published_hubs() >= 2; }));

  std::promise<std::pair<bool, std::string>> answer;
  dispatch_command({"discover_hubs", "{}", "", [&](bool ok, std::string text) { answer.set_value({ok, text}); }});
  const auto [ok, text] = answer.get_future().get();
  ASSERT_TRUE(ok) << text;
  EXPECT_NE(text.find("\"http://127.0.0.1:5002\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"http://127.0.0.1:5003\""), std::string::npos) << text;
  EXPECT_EQ(text.find("localhost"), std::string::npos) << text;
}

TEST_F(InAvahiNamespace, ALinkLocalHubCarriesItsInterface) {
  Sandbox sandbox;
  BackgroundProcess hub({"avahi-publish", "-s", "hub-l", "_qz-hub._tcp", "5002"});
  ASSERT_TRUE(test::eventually([] { return published_hubs() >= 1; }));
  Result<std::vector<std::string>> urls = discover_hub_urls();
  ASSERT_TRUE(urls.ok()) << urls.error();
  const auto on_veth = [](const std::string& url) {
    return url.starts_with("http://[fe80::") && (url.ends_with("%qzv0]:5002") || url.ends_with("%qzv1]:5002"));
  };
  std::string all;
  for (const std::string& url : urls.value()) all += url + " ";
  EXPECT_TRUE(std::any_of(urls.value().begin(), urls.value().end(), on_veth)) << all;
}

// One Hub URL per address that avahi's own browser resolves for the
// announcements of `type` (its parseable lines: "=;interface;protocol;name;
// type;domain;host;address;port;txt"), built here independently.
std::set<std::string> urls_resolved_by_avahi_browse(const std::string& type) {
  std::set<std::string> urls;
  Result<ProcessOutput> out = avahi_browse(type);
  if (!out.ok() || out.value().timed_out) return urls;
  std::istringstream lines(out.value().stdout_text());
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, ';');) f.push_back(field);
    if (f.size() < 9 || f[0] != "=") continue;
    const std::string& address = f[7];
    if (address.find(':') == std::string::npos) {
      urls.insert("http://" + address + ":" + f[8]);
    } else if (address.starts_with("fe80:")) {
      urls.insert("http://[" + address + "%" + f[1] + "]:" + f[8]);
    } else {
      urls.insert("http://[" + address + "]:" + f[8]);
    }
  }
  return urls;
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}
std::size_t threads() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// A program the test starts beside itself with its output dropped.
std::unique_ptr<BackgroundProcess> quietly(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"sh", "-c", "exec \"$0\" \"$@\" >/dev/null 2>&1"});
  return std::make_unique<BackgroundProcess>(std::move(argv));
}

TEST_F(InAvahiNamespace, EveryHubAnswersInTheWindowWithDescriptorsAndThreadsBounded) {
  const struct {
    const char* why;
    int hubs;
    // Each Hub on a host name of its own (one address each), or all on this
    // computer's host name.
    bool own_hosts;
  } rows[] = {
      {"60 Hubs, each on a host of its own: a lookup of the service and then of the host per Hub", 60, true},
      {"30 Hubs on one host: the host's addresses are the same for all", 30, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    Sandbox sandbox;
    std::vector<std::unique_ptr<BackgroundProcess>> hubs;
    for (int i = 1; i <= row.hubs; ++i) {
      std::vector<std::string> service{"avahi-publish", "-s"};
      if (row.own_hosts) {
        const std::string host = fmt::format("qz-host-{}.local", i);
        hubs.push_back(quietly({"avahi-publish", "-a", host, fmt::format("198.51.100.{}", i)}));
        service.insert(service.end(), {"-H", host});
      }
      // Names and ports of their own per row: the row before may still be
      // leaving the daemon's view.
      service.insert(service.end(), {fmt::format("hub-{}-{}", row.hubs, i), "_qz-hub._tcp",
                                     std::to_string((row.own_hosts ? 6100 : 6000) + i)});
      hubs.push_back(quietly(service));
    }
    // The call starts only once the daemon has every Hub, so what it finds
    // does not depend on how fast the publishers registered: every Hub's
    // addresses as avahi's own browser resolves them, the same set twice in
    // a row.
    std::set<std::string> expected;
    ASSERT_TRUE(test::eventually([&] {
      std::set<std::string> now = urls_resolved_by_avahi_browse("_qz-hub._tcp");
      std::set<std::string> ports;
      for (const std::string& url : now) ports.insert(url.substr(url.rfind(':')));
      const bool settled = ports.size() == static_cast<std::size_t>(row.hubs) && now == expected;
      expected = std::move(now);
      return settled;
    }));

    // The usual limit of a desktop application, and the window as the
    // application runs it.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    ASSERT_EQ(waits().discovery_window, 3000ms);

    // What the call holds at its peak, sampled beside it.
    const std::size_t fds_before = open_descriptors();
    const std::size_t threads_before = threads();
    std::atomic<bool> done{false};
    std::size_t peak_fds = 0;
    std::size_t peak_threads = 0;
    std::thread census([&] {
      while (!done) {
        peak_fds = std::max(peak_fds, open_descriptors());
        peak_threads = std::max(peak_threads, threads());
        std::this_thread::sleep_for(5ms);
      }
    });
    Result<std::vector<std::string>> urls = discover_hub_urls();
    done = true;
    census.join();
    ::setrlimit(RLIMIT_NOFILE, &old);

    ASSERT_TRUE(urls.ok()) << urls.error();
    const std::set<std::string> found(urls.value().begin(), urls.value().end());
    std::string missing;
    for (const std::string& url : expected) {
      if (!found.contains(url)) missing += url + " ";
    }
    EXPECT_EQ(missing, "") << "of " << expected.size();
    // The same bound for 30 Hubs as for 60: the census and the browser; the
    // census's directory, the browser's connection to the daemon and its
    // event loop's wake-up pipe, with room for the short-lived descriptors of
    // loading the library and naming interfaces. A request-per-connection
    // browser needs several times this.
    EXPECT_LE(peak_threads - threads_before, 3u);
    EXPECT_LE(peak_fds - fds_before, 8u);
  }
}

// The namespace's avahi-daemon, stopped (SIGSTOP) on request and resumed
// at the latest when this goes out of scope.
class DaemonStopper {
 public:
  DaemonStopper() {
    std::ifstream file("/run/avahi-daemon/pid");
    file >> pid_;
  }
  ~DaemonStopper() { resume(); }
  DaemonStopper(const DaemonStopper&) = delete;
  DaemonStopper& operator=(const DaemonStopper&) = delete;

  bool known() const { return pid_ > 0; }
  bool stopped() const { return stopped_; }
  // Returns once the daemon is stopped, so that it answers nothing more.
  void stop() {
    stopped_ = true;
    ::kill(pid_, SIGSTOP);
    test::eventually([&] { return state() == 'T'; });
  }
  void resume() {
    if (stopped_) ::kill(pid_, SIGCONT);
    stopped_ = false;
  }

 private:
  // The state letter of /proc/<pid>/stat, after the parenthesised name.
  char state() const {
    std::ifstream file(fmt::format("/proc/{}/stat", pid_));
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
  }

  pid_t pid_ = 0;
  std::atomic<bool> stopped_{false};
};

TEST_F(InAvahiNamespace, AStoppedDaemonHoldsNoCallPastItsWindow) {
  BackgroundProcess hub({"avahi-publish", "-s", "hub-s", "_qz-hub._tcp", "5002"});
  ASSERT_TRUE(test::eventually([] { return published_hubs() >= 1; }));
  const struct {
    const char* why;
    bool stop_before_call;
    // What the first call answers; empty: the URLs of the Hub resolved
    // before the stop.
    const char* error;
  } rows[] = {
      // The browser frees that Hub's lookup right after passing it on: a
      // request the daemon never answers.
      {"stopped as the first Hub resolves", false, ""},
      {"stopped before the call: the browse never begins", true,
       "Multicast DNS browsing could not start (avahi-daemon did not answer within 3400 ms)"},
  };
  // avahi's library gives up on a request after 25 s: a call that waited for
  // its browser would answer only after that, and so after this wait, when
  // the test resumes the daemon.
  constexpr auto kLongBeforeTheLibraryGivesUp = 15s;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    Sandbox sandbox;
    DaemonStopper daemon;
    ASSERT_TRUE(daemon.known());
    std::mutex found_mutex;
    std::vector<std::string> found_before_stop;
    if (row.stop_before_call) {
      daemon.stop();
    } else {
      set_browse_observer_for_testing([&](const BrowseEvent& event) {
        if (event.kind != BrowseEvent::Kind::service_resolved || daemon.stopped()) return;
        {
          std::lock_guard<std::mutex> lock(found_mutex);
          for (const HubAddress& address : event.addresses) found_before_stop.push_back(hub_url(address, event.port));
        }
        daemon.stop();
      });
    }

    auto first = std::async(std::launch::async, discover_hub_urls);
    const bool first_in_time = first.wait_for(kLongBeforeTheLibraryGivesUp) == std::future_status::ready;
    // A second call while the first one's browser is still held.
    std::future<Result<std::vector<std::string>>> second;
    bool second_in_time = false;
    if (first_in_time) {
      second = std::async(std::launch::async, discover_hub_urls);
      second_in_time = second.wait_for(kLongBeforeTheLibraryGivesUp) == std::future_status::ready;
    }
    set_browse_observer_for_testing({});
    daemon.resume();

    ASSERT_TRUE(first_in_time) << "the call answered only once the daemon was resumed";
    const Result<std::vector<std::string>> answer = first.get();
    if (*row.error != '\0') {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), row.error);
    } else {
      ASSERT_TRUE(answer.ok()) << answer.error();
      std::lock_guard<std::mutex> lock(found_mutex);
      ASSERT_FALSE(found_before_stop.empty());
      EXPECT_EQ(answer.value(), found_before_stop);
    }
    ASSERT_TRUE(second_in_time) << "the second call answered only once the daemon was resumed";
    const Result<std::vector<std::string>> refused = second.get();
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(std::regex_match(refused.error(),
                                 std::regex(R"(Multicast DNS browsing could not start \(avahi-daemon has not answered )"
                                            R"(a request of an earlier search for [0-9]+ s\))")))
        << refused.error();

    // The browser left behind ends on its own once the daemon answers again,
    // and calls browse again (a short window: what they find is not the point).
    waits().discovery_window = 200ms;
    EXPECT_TRUE(test::eventually([] { return discover_hub_urls().ok(); }));
  }
}

TEST(DiscoveryOnAvahi, RunsAgainstARealDaemonInAPrivateNetwork) {
  if (std::getenv(kInNamespace) != nullptr) GTEST_SKIP() << "already inside the namespace";
  Result<ProcessOutput> probe = run_process("unshare", {"-n", "-m", "true"});
  if (!probe.ok() || probe.value().exit_code != 0) {
    GTEST_SKIP() << "a private network namespace is not permitted here (unshare -n -m)";
  }
  ProcessOptions options;
  options.env.emplace_back(kInNamespace, "1");
  options.time_limit = Millis(180000);
  Result<ProcessOutput> run =
      run_process("unshare",
                  {"-n", "-m", "bash", QZ_SOURCE_DIR "/src/core/commands/testdata/avahi_namespace.sh",
                   fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=InAvahiNamespace.*"},
                  options);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run.value().exit_code, 0) << run.value().stdout_text() << run.value().stderr_text();
  EXPECT_NE(run.value().stdout_text().find("[  PASSED  ] 5 tests."), std::string::npos) << run.value().stdout_text();
}

}  // namespace
}  // namespace qz
