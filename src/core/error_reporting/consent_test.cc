#include "core/error_reporting/consent.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/util/timing.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using test::write_text;

// A sandbox, the settings file inside it, and a steady clock the test moves
// by hand. Consent state is process-wide, so each test starts from nothing.
class ConsentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    set_steady_clock_for_testing([this] { return now_; });
  }

  void write_settings(const std::string& text) { write_text(settings_, text); }

  test::Sandbox sandbox_;
  fs::path settings_ = sandbox_.data_dir() / "state" / "settings.json";
  SteadyTime now_ = SteadyTime{} + 100h;
};

using ConsentVerdicts = ConsentFixture;
using Consent = ConsentFixture;

TEST_F(ConsentVerdicts, FromSettingsFileContent) {
  using V = ConsentVerdict;
  const std::string deep_array = std::string(10000, '[') + std::string(10000, ']');
  const struct {
    std::optional<std::string> content;  // nullopt: no file
    ConsentVerdict verdict;
  } cases[] = {
      {std::nullopt, V::unset},
      {R"({"allowErrorMonitoring": true})", V::granted},
      {R"({"allowErrorMonitoring": false})", V::refused},
      {R"({"allowErrorMonitoring": null})", V::unset},
      {R"({})", V::unset},
      {R"({"theme": "dark"})", V::unset},
      {R"({"AllowErrorMonitoring": false})", V::unset},                // the key is case-sensitive
      {R"({"settings": {"allowErrorMonitoring": false}})", V::unset},  // only the top level counts
      {R"({"allowErrorMonitoring": "false"})", V::unreadable},
      {R"({"allowErrorMonitoring": 0})", V::unreadable},
      {R"({"allowErrorMonitoring": 1})", V::unreadable},
      {R"({"allowErrorMonitoring": {}})", V::unreadable},
      {R"({"allowErrorMonitoring": []})", V::unreadable},
      {R"([{"allowErrorMonitoring": true}])", V::unreadable},
      {"true", V::unreadable},
      {"null", V::unreadable},
      {"", V::unreadable},
      {R"({"allowErrorMonitoring": tru)", V::unreadable},
      {R"({"allowErrorMonitoring": true} x)", V::unreadable},
      {"{\"allowErrorMonitoring\": true, \"name\": \"\xff\"}", V::unreadable},  // not UTF-8
      {deep_array, V::unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("<no file>").substr(0, 60));
    fs::remove(settings_);
    if (c.content) write_settings(*c.content);
    EXPECT_EQ(read_consent_verdict(settings_), c.verdict);

    // The cached answer agrees: granted and unset allow, the others deny.
    test::reset_process_state();
    ASSERT_TRUE(set_consent_settings_path(settings_));
    EXPECT_EQ(error_monitoring_allowed(), c.verdict == V::granted || c.verdict == V::unset);
  }
}

TEST_F(ConsentVerdicts, SettingsPathThatIsNoFileIsUnreadable) {
  // A folder where the file belongs, and a file where its folder belongs.
  write_text(settings_ / "inner", "{}");
  EXPECT_EQ(read_consent_verdict(settings_), ConsentVerdict::unreadable);

  const fs::path under_file = sandbox_.root() / "plain" / "settings.json";
  write_text(sandbox_.root() / "plain", "{}");
  EXPECT_EQ(read_consent_verdict(under_file), ConsentVerdict::unreadable);

  ASSERT_TRUE(set_consent_settings_path(settings_));
  EXPECT_FALSE(error_monitoring_allowed());
}

TEST_F(Consent, DeniedUntilSettingsPathIsSet) {
  write_settings(R"({"allowErrorMonitoring": true})");
  EXPECT_FALSE(consent_settings_path().has_value());
  EXPECT_FALSE(error_monitoring_allowed());

  ASSERT_TRUE(set_consent_settings_path(settings_));
  EXPECT_TRUE(error_monitoring_allowed());
}

TEST_F(Consent, OnlyFirstSettingsPathCounts) {
  const fs::path other = sandbox_.root() / "other.json";
  write_text(other, R"({"allowErrorMonitoring": true})");
  write_settings(R"({"allowErrorMonitoring": false})");

  EXPECT_TRUE(set_consent_settings_path(settings_));
  EXPECT_FALSE(set_consent_settings_path(other));
  EXPECT_EQ(consent_settings_path(), settings_);
  EXPECT_FALSE(error_monitoring_allowed());
}

TEST_F(Consent, FirstCallReadsTheFileWhateverTheClock) {
  // Even at the clock's zero, nothing has been read yet: no verdict to reuse.
  now_ = SteadyTime{};
  write_settings(R"({"allowErrorMonitoring": false})");
  ASSERT_TRUE(set_consent_settings_path(settings_));
  EXPECT_FALSE(error_monitoring_allowed());
}

TEST_F(Consent, VerdictIsReusedForOneSecond) {
  ASSERT_TRUE(set_consent_settings_path(settings_));
  write_settings(R"({"allowErrorMonitoring": true})");
  EXPECT_TRUE(error_monitoring_allowed());

  write_settings(R"({"allowErrorMonitoring": false})");
  now_ += 999ms;
  EXPECT_TRUE(error_monitoring_allowed());  // still the old verdict
  now_ += 1ms;
  EXPECT_FALSE(error_monitoring_allowed());  // a whole second: read again

  // The second is counted from that read, not from the first one.
  write_settings("not json");
  now_ += 600ms;
  EXPECT_FALSE(error_monitoring_allowed());
  fs::remove(settings_);
  now_ += 400ms;
  EXPECT_TRUE(error_monitoring_allowed());  // no file: allowed
}

TEST_F(Consent, ClockBehindLastReadReusesVerdict) {
  ASSERT_TRUE(set_consent_settings_path(settings_));
  write_settings(R"({"allowErrorMonitoring": false})");
  EXPECT_FALSE(error_monitoring_allowed());

  write_settings(R"({"allowErrorMonitoring": true})");
  const SteadyTime read_at = now_;
  now_ = read_at - 10s;
  EXPECT_FALSE(error_monitoring_allowed());
  now_ = read_at + 1s;
  EXPECT_TRUE(error_monitoring_allowed());
}

TEST_F(Consent, CacheTimeComesFromWaits) {
  waits().consent_cache = 50ms;
  ASSERT_TRUE(set_consent_settings_path(settings_));
  write_settings(R"({"allowErrorMonitoring": true})");
  EXPECT_TRUE(error_monitoring_allowed());
  write_settings(R"({"allowErrorMonitoring": false})");
  now_ += 49ms;
  EXPECT_TRUE(error_monitoring_allowed());
  now_ += 1ms;
  EXPECT_FALSE(error_monitoring_allowed());
}

}  // namespace
}  // namespace qz
