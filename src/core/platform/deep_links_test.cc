/*
 * Checks link parsing, event payloads, the handler and the pending slots. The table tests send
 * each link through describe, which joins parsing and event creation, so a single string compares
 * the kind, the kept values and the JSON escaping. The handler test uses slots of its own and a
 * recorder for the callbacks; the thread test uses the process-wide slots and therefore resets
 * them before and after.
 */
#include "core/platform/deep_links.h"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qz {
namespace {

// What the handler would send: the event and its payload, or "ignored".
std::string describe(std::string_view link) {
  const std::optional<DeepLink> parsed = parse_deep_link(link);
  if (!parsed) return "ignored";
  const auto [event, payload] = deep_link_event(*parsed);
  return event + " " + payload;
}

TEST(DeepLinks, PairingLinks) {
  // "ab1.cd" has the right length but a wrong character, while its neighbours with five and seven
  // characters fail on length. In the last case the literal is split after \xff, because a hex
  // escape would otherwise swallow the digits "12c" that follow.
  const struct {
    std::string link;
    std::string want;
  } cases[] = {
      {"qzhub://pair?code=ab12cd", "deep-link-pair \"AB12CD\""},
      {"  qzhub://pair?code=  ab12cd \n", "deep-link-pair \"AB12CD\""},
      {"qzhub://pair?x=1&code=ABC&code=xyz789", "deep-link-pair \"XYZ789\""},
      {"qzhub://pair?code=abc123&code=zzz999", "deep-link-pair \"ABC123\""},
      {"qzhub://pair/ab12cd", "deep-link-pair \"AB12CD\""},
      {"qzhub://pair/ab12cd?utm=mail", "deep-link-pair \"AB12CD\""},
      // The query's code wins over the path's; a bad query code falls back.
      {"qzhub://pair/aaaaaa?code=bbbbbb", "deep-link-pair \"BBBBBB\""},
      {"qzhub://pair/aaaaaa?code=bb", "deep-link-pair \"AAAAAA\""},
      // The query ends at a second "?".
      {"qzhub://pair?x?code=ab12cd", "ignored"},
      // Unicode upper-casing: a dotless i becomes "I", a long s "S".
      {"qzhub://pair?code=ab12c\u0131", "deep-link-pair \"AB12CI\""},
      {"qzhub://pair?code=ab12\u017f\u017f", "deep-link-pair \"AB12SS\""},
      {"qzhub://pair?code=ab12\u00e9d", "ignored"},
      {"qzhub://pair?code=ab1.cd", "ignored"},
      {"qzhub://pair?code=ab12cde", "ignored"},
      {"qzhub://pair?code=ab12c", "ignored"},
      {"qzhub://pair?code=ab%31cd", "ignored"},
      {"qzhub://pair?Code=ab12cd", "ignored"},
      {"qzhub://pair", "ignored"},
      {"qzhub://pair/", "ignored"},
      {"qzhub-dev://pair?code=ab12cd", "ignored"},
      {"QZHUB://pair?code=ab12cd", "ignored"},
      {"qzhub://pair?code=ab\xff"
       "12c",
       "ignored"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the link printed with it tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(describe(c.link), c.want) << c.link;
}

TEST(DeepLinks, PortalSignInResults) {
  // "%20" is kept as three literal characters and so counts as a value, while real spaces trim
  // away to nothing. The row with the error first shows that the serializer, not the link, sets
  // the member order.
  const struct {
    std::string link;
    std::string want;
  } cases[] = {
      {"qzhub://auth?token=t1", "deep-link-auth {\"token\":\"t1\"}"},
      {"qzhub-dev://auth/callback?error=denied", "deep-link-auth {\"error\":\"denied\"}"},
      {"qzhub://auth?token=t1&token=t2", "deep-link-auth {\"token\":\"t2\"}"},
      {"qzhub://auth?token=t1&token=", "deep-link-auth {\"token\":\"t1\"}"},
      {"qzhub://auth?token=&error=expired", "deep-link-auth {\"error\":\"expired\"}"},
      {"qzhub://auth?error=e&token=%20a+b%22", "deep-link-auth {\"token\":\"%20a+b%22\",\"error\":\"e\"}"},
      // Escaped by the JSON writer, never pasted.
      {"qzhub://auth?token=a\"</script>\\", "deep-link-auth {\"token\":\"a\\\"</script>\\\\\"}"},
      {"qzhub://auth?token=\xff", "deep-link-auth {\"token\":\"\xef\xbf\xbd\"}"},
      {"qzhub://auth", "ignored"},
      {"qzhub://auth?state=x", "ignored"},
      {"qzhub://auth?token=%20&error=  ", "deep-link-auth {\"token\":\"%20\"}"},
      {"qzhub://auth?token= ", "ignored"},
      {"qzhub://authorize?token=t", "deep-link-auth {\"token\":\"t\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.link), c.want) << c.link;
}

TEST(DeepLinks, InstallRequests) {
  // In "install?my-app?deviceId=d" the first "?" belongs to the prefix, so the second one
  // separates slug and query. In "install?storeId=s" there is no second one, and the same text
  // serves as both. "install// notes" is refused because the piece before the second "/" is empty.
  const struct {
    std::string link;
    std::string want;
  } cases[] = {
      {"qzhub://install/notes?storeId=acme&deviceId=dev-1",
       "deep-link-install {\"appSlug\":\"notes\",\"storeId\":\"acme\",\"deviceId\":\"dev-1\"}"},
      {"qzhub-dev://install/notes/v2", "deep-link-install {\"appSlug\":\"notes\",\"storeId\":\"qz-marketplace\"}"},
      {"qzhub://install/my%20app", "deep-link-install {\"appSlug\":\"my%20app\",\"storeId\":\"qz-marketplace\"}"},
      // The first non-empty value of a key wins.
      {"qzhub://install/notes?storeId=&storeId=a&storeId=b",
       "deep-link-install {\"appSlug\":\"notes\",\"storeId\":\"a\"}"},
      {"qzhub://install/notes?storeId=a?deviceId=d",
       "deep-link-install {\"appSlug\":\"notes\",\"storeId\":\"a?deviceId=d\"}"},
      {"qzhub://install/ notes ?deviceId=%41",
       "deep-link-install {\"appSlug\":\"notes\",\"storeId\":\"qz-marketplace\",\"deviceId\":\"%41\"}"},
      {"qzhub://install?my-app", "deep-link-install {\"appSlug\":\"my-app\",\"storeId\":\"qz-marketplace\"}"},
      {"qzhub://install?storeId=s", "deep-link-install {\"appSlug\":\"storeId=s\",\"storeId\":\"s\"}"},
      {"qzhub-dev://install?my-app?deviceId=d",
       "deep-link-install {\"appSlug\":\"my-app\",\"storeId\":\"qz-marketplace\",\"deviceId\":\"d\"}"},
      {"qzhub://install/", "ignored"},
      {"qzhub://install/?storeId=a", "ignored"},
      {"qzhub://install// notes", "ignored"},
      {"qzhub://install", "ignored"},
      {"qzhub-dev://install", "ignored"},
      {"qzhub://installer/notes", "ignored"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.link), c.want) << c.link;
}

TEST(DeepLinks, EverythingElseIsIgnored) {
  // Covers ordinary launch arguments, a foreign scheme with a valid code in its query, the right
  // scheme with no known kind, and the scheme without its "//".
  for (const char* text :
       {"", "   ", "--relaunch-after-update", "/usr/bin/quorvel-hub", "--detached", "https://example.com/?code=ab12cd",
        "qzhub://", "qzhub://unknown?token=t", "qzhub:pair?code=ab12cd"}) {
    EXPECT_EQ(describe(text), "ignored") << text;
  }
}

TEST(DeepLinks, QueryParamTakesTheFirstNonEmptyValue) {
  // The first storeId is empty and skipped, the second is trimmed to "x", and the third is not
  // reached.
  EXPECT_EQ(query_param("a=1&storeId=&storeId= x &storeId=y", "storeId"), "x");
  // The first key merely begins with the wanted one, and the second differs in letter case.
  EXPECT_EQ(query_param("storeIdX=1&storeid=2", "storeId"), std::nullopt);
  EXPECT_EQ(query_param("storeId", "storeId"), std::nullopt);
  EXPECT_EQ(query_param("", "storeId"), std::nullopt);
}

// Both callbacks append to one list, so the order between showing the window and emitting the
// event can be checked. The lambdas hold a pointer to the recorder, which must outlive the shell
// it hands out.
struct Recorder {
  std::vector<std::string> calls;
  DeepLinkShell shell() {
    return DeepLinkShell{
        .show_main_window = [this] { calls.push_back("show"); },
        .emit_event = [this](const std::string& event,
                             const std::string& payload) { calls.push_back("emit " + event + " " + payload); }};
  }
};

TEST(DeepLinks, HandlerShowsTheWindowFillsTheSlotThenTellsThePage) {
  PendingDeepLinks pending;
  Recorder rec;
  // Arguments of a launch: the program and an option are dropped.
  for (const char* arg : {"/usr/bin/quorvel-hub", "--relaunch-after-update", "qzhub://pair?code=ab12cd"}) {
    handle_deep_link(arg, pending, rec.shell());
  }
  // Three arguments give exactly two calls: the dropped ones do not even bring the window forward.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"show", "emit deep-link-pair \"AB12CD\""}));

  // A newer link of a kind replaces the older one; the other slots are kept.
  handle_deep_link("qzhub://pair/zz99zz", pending, rec.shell());
  handle_deep_link("qzhub://auth?token=t", pending, rec.shell());
  handle_deep_link("qzhub://install/notes?deviceId=d", pending, rec.shell());
  // The slot still held "AB12CD" from the first link, so this also shows the replacement.
  EXPECT_EQ(pending.pairing_code.take(), "ZZ99ZZ");
  EXPECT_EQ(pending.pairing_code.take(), std::nullopt) << "a value is handed over once";
  EXPECT_EQ(pending.portal_auth.take(), (PortalAuth{.token = "t"}));
  // The expected intent names no store, so the comparison also covers the default store of the
  // member initializer.
  EXPECT_EQ(pending.install_intent.take(), (InstallIntent{.app_slug = "notes", .device_id = "d"}));
  // Four valid links with two calls each make eight; taking values adds none.
  EXPECT_EQ(rec.calls.size(), 8u);

  // An emitter that fails still leaves the value for the page to take.
  handle_deep_link("qzhub://pair?code=111111", pending,
                   DeepLinkShell{.show_main_window = {}, .emit_event = [](const std::string&, const std::string&) {
                                   // The handler fills the slot before it emits and swallows the
                                   // exception, so the test goes on and finds the code. The empty
                                   // show_main_window shows that a missing callback is allowed.
                                   throw std::runtime_error("no page");
                                 }});
  EXPECT_EQ(pending.pairing_code.take(), "111111");
}

TEST(DeepLinks, ApplicationSlotsAreSharedAcrossThreads) {
  // The slots live as long as the process, so a value left by another test has to go first.
  reset_pending_deep_links_for_testing();
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([i] {
      for (int k = 0; k < 200; ++k) {
        // Both callbacks are empty, so the threads compete for the slot alone. Each sender's digit
        // completes a valid code, such as "000002".
        handle_deep_link("qzhub://pair?code=00000" + std::to_string(i), pending_deep_links(), DeepLinkShell{});
      }
    });
  }
  // All senders must be done before the take; a later put would fill the slot again.
  for (std::thread& t : senders) t.join();
  const std::optional<std::string> code = pending_deep_links().pairing_code.take();
  // An assertion rather than an expectation, because the next line dereferences the value.
  ASSERT_TRUE(code);
  // Which sender writes last is not fixed, so just the five shared characters are compared.
  EXPECT_TRUE(code->starts_with("00000")) << *code;
  reset_pending_deep_links_for_testing();
}

}  // namespace
}  // namespace qz
