#include "core/error_reporting/dsn.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qz {
namespace {

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

std::string fmt_key(const char* pattern) { return fmt::format(fmt::runtime(pattern), kKey); }

TEST(ParseDsn, WellFormed) {
  const struct {
    std::string text;
    std::string url;
    std::string secret;
  } cases[] = {
      {fmt_key("https://{}@o1.ingest.example.com/42"), "https://o1.ingest.example.com/api/42/envelope/", ""},
      {fmt_key("http://{}@127.0.0.1:9000/7"), "http://127.0.0.1:9000/api/7/envelope/", ""},
      {fmt_key("https://{}:s3cr3t@host/prefix/path/12"), "https://host/prefix/path/api/12/envelope/", "s3cr3t"},
      {fmt_key("HTTPS://{}@[::1]:8080/3?opt=1"), "https://[::1]:8080/api/3/envelope/", ""},
      // Empty path segments never reach the envelope URL.
      {fmt_key("https://{}@host//42"), "https://host/api/42/envelope/", ""},
      {fmt_key("https://{}@host/prefix//42"), "https://host/prefix/api/42/envelope/", ""},
      {fmt_key("https://{}@host//a///b//7"), "https://host/a/b/api/7/envelope/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Dsn> dsn = parse_dsn(c.text);
    ASSERT_TRUE(dsn.ok()) << dsn.error();
    EXPECT_EQ(dsn->public_key, kKey);
    EXPECT_EQ(dsn->secret_key, c.secret);
    EXPECT_EQ(envelope_url(*dsn), c.url);
  }
}

TEST(ParseDsn, Malformed) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"https://o1.ingest.example.com/42", "missing public key"},
      {fmt_key("https://{}@o1.ingest.example.com"), "missing project id"},
      {fmt_key("https://{}@o1.ingest.example.com/"), "missing project id"},
      {fmt_key("https://{}@host/abc"), "invalid project id"},
      {fmt_key("ftp://{}@host/1"), "unsupported scheme \"ftp\""},
      {"", "empty DSN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Dsn> dsn = parse_dsn(c.text);
    ASSERT_FALSE(dsn.ok());
    EXPECT_EQ(dsn.error(), c.error);
  }
  for (const char* text : {"not a url", "://x", "https://", "https://key@ho st/1", "\x01\xff"}) {
    SCOPED_TRACE(text);
    const Result<Dsn> dsn = parse_dsn(text);
    EXPECT_FALSE(dsn.ok());
  }
}

TEST(ParseDsn, ErrorsNeverRepeatTheSecret) {
  const Result<Dsn> dsn = parse_dsn("https://pub:topsecret@host/not-a-number");
  ASSERT_FALSE(dsn.ok());
  EXPECT_EQ(dsn.error().find("topsecret"), std::string::npos);
  EXPECT_EQ(dsn.error().find("pub"), std::string::npos);
}

TEST(AuthHeader, KeysAndClient) {
  Dsn dsn;
  dsn.public_key = "pk";
  EXPECT_EQ(auth_header_value(dsn, "hub/1"), "Sentry sentry_version=7, sentry_client=hub/1, sentry_key=pk");
  dsn.secret_key = "sk";
  EXPECT_EQ(auth_header_value(dsn, "hub/1"),
            "Sentry sentry_version=7, sentry_client=hub/1, sentry_key=pk, sentry_secret=sk");
}

TEST(IsLoopbackHost, Table) {
  for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.1.2.3", "[::1]"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"127.0.0.1.example.com", "128.0.0.1", "localhost.example.com", "[::2]", "", "127.0.0"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

}  // namespace
}  // namespace qz
