#include "shell/services/opener.h"

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/util/timing.h"
#include "shell/services/test_support.h"

namespace qz::shell {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

// The arguments of the stand-in's last run, as it wrote them (NUL after each).
std::vector<std::string> recorded_argv(const fs::path& log) {
  std::vector<std::string> out;
  const std::string bytes = test::read_text(log);
  std::size_t start = 0;
  for (std::size_t nul; (nul = bytes.find('\0', start)) != std::string::npos; start = nul + 1) {
    out.push_back(bytes.substr(start, nul - start));
  }
  return out;
}

// Starts the opening and waits for its settled report: ok, or the error.
Status open_and_settle(const std::string& url) {
  auto settled = std::make_shared<std::promise<std::optional<std::string>>>();
  const Status started = start_opening(url, OpeningReport{.settled = [settled](std::optional<std::string> error) {
                                         settled->set_value(std::move(error));
                                       }});
  if (!started.ok()) return started;
  const std::optional<std::string> error = settled->get_future().get();
  if (error) return make_error(*error);
  return ok_status();
}

class Opener : public testing::Test {
 protected:
  Opener() {
    fs::create_directory(bin_);
    // Records its arguments and exits with the status the test asks for.
    test::write_program(bin_ / "xdg-open",
                        "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$QZ_OPENER_LOG\"\nexit \"${QZ_OPENER_STATUS:-0}\"\n");
  }
  TempFolder dir_;
  fs::path bin_ = dir_.path() / "bin";
  fs::path log_ = dir_.path() / "argv";
  test::ScopedEnv env_{test::EnvChanges{{"PATH", bin_.string() + ":/usr/bin:/bin"},
                                        {"QZ_OPENER_LOG", log_.string()},
                                        {"QZ_OPENER_STATUS", std::nullopt}}};
};

TEST_F(Opener, OpensOnlyAddressesInScopeAndHandsThemOverAsOneArgument) {
  const std::string hostile = "https://example.com/a?q='x'\"$(touch " + (dir_.path() / "pwned").string() + ")`id`;|&";
  const struct {
    std::string url;
    bool opened;
  } cases[] = {
      {hostile, true},
      {"http://127.0.0.1:5002/", true},
      {"mailto:someone@example.com?subject=two words", true},
      {"tel:+49 30 123456", true},
      {"https://", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"qzhub://pair?code=1", false},
      // A scheme has no case: the address is handed over as written.
      {"HTTPS://Portal.Example.test/A", true},
      {"Http://example.com/", true},
      {"MAILTO:someone@example.com", true},
      {"TEL:+49 30 123456", true},
      {"HTTPS:/example.com", false},
      {"HTTPSX://example.com/", false},
      {"FILE:///etc/passwd", false},
      {" https://example.com/", false},
      {"http:/example.com", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    fs::remove(log_);
    Status status = open_and_settle(c.url);
    if (c.opened) {
      ASSERT_TRUE(status.ok()) << status.error();
      EXPECT_EQ(recorded_argv(log_), std::vector<std::string>{c.url});
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), "Not allowed to open url " + c.url);
      EXPECT_FALSE(fs::exists(log_)) << "the opener ran for a refused address";
    }
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "pwned")) << "a shell read the address";
}

TEST_F(Opener, SaysWhyAnAddressCouldNotBeOpened) {
  {
    test::ScopedEnv failing(test::EnvChanges{{"QZ_OPENER_STATUS", "4"}});
    Status status = open_and_settle("https://example.com/");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "xdg-open could not open https://example.com/ (exit status 4)");
  }
  test::ScopedEnv no_opener(test::EnvChanges{{"PATH", (dir_.path() / "empty").string()}});
  Status status = open_and_settle("https://example.com/");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "cannot run xdg-open to open https://example.com/: No such file or directory (os error 2)");
}

// An xdg-open that stays (it runs the browser itself where no desktop takes
// the address over) holds nothing: every opening starts at once, however
// many stay, up to the bound of running ones; past it one is refused in
// words, and once they end the next opens again. Each that stayed past the
// wait and then failed is told so.
TEST_F(Opener, OpeningsThatStayHoldNothingUpToTheBound) {
  const fs::path release = dir_.path() / "release";
  const fs::path opened = dir_.path() / "opened";
  fs::create_directory(opened);
  // Each records its address in a file of its own, then stays until
  // released and fails.
  test::write_program(bin_ / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() +
                                             "'/$$\nwhile [ ! -e '" + release.string() +
                                             "' ]; do sleep 0.2; done\nexit 3\n");
  // Released however the test ends, so that none stays behind it.
  struct Release {
    fs::path file;
    Millis kept = waits().opener_wait;
    ~Release() {
      test::write_text(file, "");
      waits().opener_wait = kept;
    }
  } released{release};
  waits().opener_wait = Millis{20};
  struct Heard {
    std::mutex mu;
    int settled_ok = 0;
    std::vector<std::string> failed_later;
  };
  auto heard = std::make_shared<Heard>();
  const auto report = [heard] {
    return OpeningReport{.settled =
                             [heard](std::optional<std::string> error) {
                               std::lock_guard lock(heard->mu);
                               if (!error) ++heard->settled_ok;
                             },
                         .failed_later =
                             [heard](const std::string& error) {
                               std::lock_guard lock(heard->mu);
                               heard->failed_later.push_back(error);
                             }};
  };
  const auto count = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(opened)) ++n;
    return n;
  };
  for (std::size_t n = 0; n < MAX_RUNNING_OPENERS; ++n)
    ASSERT_TRUE(start_opening("https://example.com/" + std::to_string(n), report()).ok()) << n;
  // All of them run at once: none waits for another to end.
  EXPECT_TRUE(test::eventually([&] { return count() == MAX_RUNNING_OPENERS; })) << count();
  const Status refused = start_opening("https://example.com/more", report());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "not opened: 64 earlier openings are still running");
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard lock(heard->mu);
    return heard->settled_ok == static_cast<int>(MAX_RUNNING_OPENERS);
  }));

  test::write_text(release, "");
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(heard->mu);
    return heard->failed_later.size() == MAX_RUNNING_OPENERS;
  }));
  {
    std::lock_guard lock(heard->mu);
    EXPECT_NE(std::find(heard->failed_later.begin(), heard->failed_later.end(),
                        "xdg-open could not open https://example.com/7 (exit status 3)"),
              heard->failed_later.end());
  }
  // Ended, they no longer count.
  EXPECT_TRUE(start_opening("https://example.com/again", report()).ok());
  EXPECT_TRUE(test::eventually([&] { return count() == MAX_RUNNING_OPENERS + 1; }));
}

TEST(OpenerLog, ALateFailureShowsTheAddressWithoutWhatMayCarryAToken) {
  EXPECT_EQ(late_opening_failure("https://user:pw@portal.example/sign-in?token=s3cret#f",
                                 "xdg-open could not open https://user:pw@portal.example/sign-in?token=s3cret#f "
                                 "(exit status 4)"),
            "A page's opening of https://portal.example/sign-in failed after the page was answered: xdg-open could "
            "not open https://portal.example/sign-in (exit status 4)");
  EXPECT_EQ(late_opening_failure("mailto:someone@example.com",
                                 "xdg-open could not open mailto:someone@example.com "
                                 "(signal 9)"),
            "A page's opening of an address that is not a web address failed after the page was answered: xdg-open "
            "could not open an address that is not a web address (signal 9)");
}

TEST_F(Opener, PagesMayNotOpenPaths) {
  for (const char* path : {"/home/user/.ssh", "logs", ""}) {
    Status status = refuse_page_path(path);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), std::string("Not allowed to open path ") + path);
  }
  EXPECT_FALSE(fs::exists(log_));
}

}  // namespace
}  // namespace qz::shell
