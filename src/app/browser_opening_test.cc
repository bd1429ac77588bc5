/*
 * Compares failed_opening_message with exact log texts, row by row, and address_for_log with one
 * address of another scheme; no browser is opened.
 */
#include "app/browser_opening.h"

#include <string>

#include <gtest/gtest.h>

namespace qz {
namespace {

// A failed opening reaches the log with the address cut to scheme, host,
// port and path, in the opener's own text too: a query, a fragment or user
// information may carry a token.
TEST(BrowserOpening, AFailedOpeningIsLoggedWithoutWhatMayCarryAToken) {
  // The secret stands in both the query and the fragment, so one search finds a leak of either.
  const std::string tokened = "https://portal.example.com/sign-in?token=s3cret#code=s3cret";
  // The third row names its address twice, which a single replacement would not clear; its port
  // 5005 stays while user:pw@ and ?c=d go.
  const struct {
    const char* why;
    std::string url;
    std::string reason;
    std::string message;
  } rows[] = {
      {"the opener failed", tokened, "xdg-open could not open " + tokened + " (exit status 3)",
       "Could not open https://portal.example.com/sign-in in the browser: xdg-open could not open "
       "https://portal.example.com/sign-in (exit status 3)"},
      {"no opener on PATH", tokened,
       "cannot run xdg-open to open " + tokened + ": No such file or directory (os error 2)",
       "Could not open https://portal.example.com/sign-in in the browser: cannot run xdg-open to open "
       "https://portal.example.com/sign-in: No such file or directory (os error 2)"},
      {"user information and a kept port", "http://user:pw@127.0.0.1:5005/a/b?c=d",
       "seen twice: http://user:pw@127.0.0.1:5005/a/b?c=d, http://user:pw@127.0.0.1:5005/a/b?c=d",
       "Could not open http://127.0.0.1:5005/a/b in the browser: seen twice: http://127.0.0.1:5005/a/b, "
       "http://127.0.0.1:5005/a/b"},
      {"a mail address is nobody's business", "mailto:someone@example.com?subject=s3cret",
       "Not allowed to open url mailto:someone@example.com?subject=s3cret",
       "Could not open an address that is not a web address in the browser: Not allowed to open url an address "
       "that is not a web address"},
      {"a refusal that names no address", tokened, "not opened: 18 earlier openings still wait for xdg-open",
       "Could not open https://portal.example.com/sign-in in the browser: not opened: 18 earlier openings still "
       "wait for xdg-open"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    const std::string message = failed_opening_message(row.url, row.reason);
    EXPECT_EQ(message, row.message);
    // Searched for apart from the exact comparison, so a secret copied by mistake into an expected
    // text still fails.
    EXPECT_EQ(message.find("s3cret"), std::string::npos);
    EXPECT_EQ(message.find("pw@"), std::string::npos);
  }
  // A scheme other than http is shown the same way as long as the address has a host; a mailto
  // address has none and gets the fixed words instead.
  EXPECT_EQ(address_for_log("qzapp://localhost/index.html?next=s3cret"), "qzapp://localhost/index.html");
}

}  // namespace
}  // namespace qz
