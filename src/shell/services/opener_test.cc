#include "shell/services/opener.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
    Status status = open_url(c.url);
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
    Status status = open_url("https://example.com/");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "xdg-open could not open https://example.com/ (exit status 4)");
  }
  test::ScopedEnv no_opener(test::EnvChanges{{"PATH", (dir_.path() / "empty").string()}});
  Status status = open_url("https://example.com/");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "cannot run xdg-open to open https://example.com/: No such file or directory (os error 2)");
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
