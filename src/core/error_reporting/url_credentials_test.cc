#include "core/error_reporting/url_credentials.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qz {
namespace {

// The parts of the text the regions cover, in order.
std::vector<std::string> found(const std::string& s) {
  std::vector<FilteredRegion> regions;
  find_url_credentials(s, regions);
  std::vector<std::string> out;
  for (const FilteredRegion& r : regions) out.push_back(s.substr(r.begin, r.end - r.begin));
  return out;
}

using Found = std::vector<std::string>;

TEST(FindUrlCredentials, FromTheSchemeToTheAtOfEachForm) {
  EXPECT_EQ(found("connect postgres://hub:pw@db:5432/hub failed"), Found{"postgres://hub:pw@"});
  EXPECT_EQ(found(R"({"dsn":"postgres:\/\/hub:p\/w@db"})"), Found{R"(postgres:\/\/hub:p\/w@)"});
  EXPECT_EQ(found("next=https%3A%2F%2Fu%3Apw%40h%2Fx&y=1"), Found{"https%3A%2F%2Fu%3Apw%40"});
  // The escape before the scheme stays.
  EXPECT_EQ(found("to%3Dhttps%3A//u%3Apw%40h"), Found{"https%3A//u%3Apw%40"});
  // The password runs to the last "@".
  EXPECT_EQ(found("https://u:Pa@ss/Wd9@h/x"), Found{"https://u:Pa@ss/Wd9@"});
  EXPECT_EQ(found("a https://u:pw@h and ftp://v:q@g"), (Found{"https://u:pw@", "ftp://v:q@"}));
  // No password, or an "@" after a host's port or in an IPv6 host's path.
  EXPECT_EQ(found("https://user@example.com https://registry:4873/@scope/pkg http://[::1]/a@2x.png"), Found{});
}

}  // namespace
}  // namespace qz
