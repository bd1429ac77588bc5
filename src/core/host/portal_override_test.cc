#include "core/host/portal_override.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/platform/build_settings.h"
#include "core/platform/paths.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::Sandbox;
using test::write_text;

const std::string kNotAUrl = "it is not an absolute URL (expected e.g. " + std::string(PORTAL_URL_EXAMPLE) + ")";
const std::string kNoHost = "it has no host";
const std::string kNotDns = "its host is not a DNS name (letters, digits, hyphens, and dots, with no trailing dot)";
const std::string kPlainHttp = "it must use https; plain http is accepted only for localhost";
const std::string kCredentials = "it must not contain credentials";
const std::string kNotBare = "it must be a bare origin with no path, query, or fragment";

TEST(PortalOrigin, AcceptedFormsGiveTheirOrigin) {
  const struct {
    const char* text;
    const char* origin;
  } cases[] = {
      {"https://portal.example.com", "https://portal.example.com"},
      {"https://portal.example.com/", "https://portal.example.com"},
      {"HTTPS://Portal.Example.COM", "https://portal.example.com"},
      {"https://portal.example.com:443", "https://portal.example.com"},
      {"https://portal.example.com:8443/", "https://portal.example.com:8443"},
      {"https://my_portal.example.com", "https://my_portal.example.com"},
      {"https://b\u00fccher.example", "https://xn--bcher-kva.example"},
      {"https://10.0.0.7", "https://10.0.0.7"},
      {"https://[2001:db8::1]:9443", "https://[2001:db8::1]:9443"},
      {"http://localhost", "http://localhost"},
      {"http://LOCALHOST:3000/", "http://localhost:3000"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.1:8080", "http://127.0.0.1:8080"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://portal.localhost:5173", "http://portal.localhost:5173"},
      {"https://@portal.example.com", "https://portal.example.com"},
  };
  for (const auto& c : cases) {
    const Result<std::string> got = portal_origin(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error();
    EXPECT_EQ(got.value(), c.origin) << c.text;
  }
}

TEST(PortalOrigin, RefusedFormsGiveTheFirstFailingTest) {
  const struct {
    const char* text;
    std::string error;
  } cases[] = {
      {"portal.example.com", kNotAUrl},
      {"\"https://portal.example.com", kNotAUrl},  // a lone quote stays
      {"https://", kNotAUrl},
      {"https://portal example.com", kNotAUrl},
      {"https://1.2.3.4.5", kNotAUrl},
      {"https://portal.example.com:99999", kNotAUrl},
      {"mailto:ops@example.com", kNoHost},
      {"localhost:3000", kNoHost},
      {"file:///etc/passwd", kNoHost},
      {"https://portal.example.com.", kNotDns},
      {"https://.example.com", kNotDns},
      {"https://portal..example.com", kNotDns},
      {"https://por$tal.example.com", kNotDns},
      {"http://localhost.", kNotDns},  // the host test comes before the scheme test
      {"http://portal.example.com", kPlainHttp},
      {"http://10.0.0.7", kPlainHttp},
      {"http://localhost.example.com", kPlainHttp},
      {"http://[::2]", kPlainHttp},
      {"ftp://portal.example.com", "it must use https, not ftp"},
      {"wss://portal.example.com", "it must use https, not wss"},
      {"Gopher://portal.example.com", "it must use https, not gopher"},
      {"https://user@portal.example.com", kCredentials},
      {"https://:secret@portal.example.com", kCredentials},
      {"https://user:secret@portal.example.com/path", kCredentials},
      {"https://portal.example.com/app", kNotBare},
      {"https://portal.example.com/app/", kNotBare},
      {"https://portal.example.com?", kNotBare},
      {"https://portal.example.com/?a=1", kNotBare},
      {"https://portal.example.com#", kNotBare},
      {"https://portal.example.com//", kNotBare},
  };
  for (const auto& c : cases) {
    const Result<std::string> got = portal_origin(c.text);
    ASSERT_FALSE(got.ok()) << c.text << " gave " << got.value();
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
}

class PortalOverride : public ::testing::Test {
 protected:
  fs::path file() const { return app_config_dir() / "zorvane.app.hub" / "portal-url-override"; }

  Sandbox sandbox_;
};

TEST_F(PortalOverride, FileLivesInTheApplicationsConfigurationFolder) {
  EXPECT_EQ(portal_override_path(), sandbox_.home() / ".config" / "zorvane.app.hub" / "portal-url-override");
  EXPECT_NE(file().string().find(hub_data_dir().string()), 0u);
}

TEST_F(PortalOverride, NoFileOrNoUrlLineGivesTheBuiltInUrlAlone) {
  const PortalEndpoint builtin = default_portal_endpoint();
  EXPECT_EQ(builtin.url, PORTAL_URL);
  EXPECT_FALSE(builtin.override_path);
  EXPECT_FALSE(builtin.error);
  EXPECT_EQ(read_portal_url_override(), builtin);
  for (const char* text : {"", "\n\n", "# only a comment\n   # another\n\t\n", "  \r\n#https://x.example.com\r\n"}) {
    write_text(file(), text);
    EXPECT_EQ(read_portal_url_override(), builtin) << text;
  }
}

TEST_F(PortalOverride, TheFirstUrlLineCountsWithQuotesAndBlanksRemoved) {
  const struct {
    const char* text;
    const char* url;
  } cases[] = {
      {"https://a.example.com", "https://a.example.com"},
      {"# Portal for staging\n\n  # old: https://old.example.com\nhttps://a.example.com/\nhttps://b.example.com\n",
       "https://a.example.com"},
      {"\"https://a.example.com\"\n", "https://a.example.com"},
      {"  ' https://a.example.com:8443 '  \r\n", "https://a.example.com:8443"},
      {"\ufeffhttps://a.example.com\n", nullptr},  // a byte-order mark is not white space
  };
  for (const auto& c : cases) {
    write_text(file(), c.text);
    const PortalEndpoint got = read_portal_url_override();
    EXPECT_EQ(got.override_path, file()) << c.text;
    if (c.url) {
      EXPECT_EQ(got, (PortalEndpoint{c.url, file(), std::nullopt})) << c.text;
    } else {
      EXPECT_EQ(got, (PortalEndpoint{std::string(PORTAL_URL), file(), kNotAUrl})) << c.text;
    }
  }
}

TEST_F(PortalOverride, RefusedUrlFallsBackWithPathAndReason) {
  write_text(file(), "# dev\nhttp://portal.example.com\n");
  EXPECT_EQ(read_portal_url_override(), (PortalEndpoint{std::string(PORTAL_URL), file(), kPlainHttp}));
}

TEST_F(PortalOverride, UnreadableFileFallsBackWithTheSystemError) {
  write_text(file(), "https://a.example.com\xff\n");
  EXPECT_EQ(read_portal_url_override(),
            (PortalEndpoint{std::string(PORTAL_URL), file(),
                            "the file could not be read (stream did not contain valid UTF-8)"}));

  fs::remove(file());
  fs::create_directories(file());
  EXPECT_EQ(read_portal_url_override(), (PortalEndpoint{std::string(PORTAL_URL), file(),
                                                        "the file could not be read (Is a directory (os error 21))"}));

  if (::geteuid() != 0) {  // root reads any file
    fs::remove(file());
    write_text(file(), "https://a.example.com\n");
    ::chmod(file().c_str(), 0);
    EXPECT_EQ(read_portal_url_override(),
              (PortalEndpoint{std::string(PORTAL_URL), file(),
                              "the file could not be read (Permission denied (os error 13))"}));
  }
}

}  // namespace
}  // namespace qz
