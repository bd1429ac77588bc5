/*
 * Drives the command frame through dispatch_command alone and checks the exact text a page would
 * get back. start_call hands a call in and returns its pending answer, call waits for that answer,
 * and describe folds it with its outcome into one string to compare. Most tests walk a table of
 * rows that share one process, so what a row registers or writes is reset or undone before it can
 * reach the next. The tests go from names, through refused inputs and answers given at once, to
 * the hand-over of pending links and the update commands against a local release server.
 */
#include "core/commands/dispatch.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/commands/managed_state.h"
#include "core/commands/permission.h"
#include "core/hub_manager/stack_change.h"
#include "core/hub_manager/start_state.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_docker/docker_sandbox.h"
#include "tests/support/nested_json.h"
#include "tests/support/release_server.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using test::Sandbox;

// Serves both as the calling document of every dispatched call and as the page for which the
// permission table is asked, so the two checks speak of the same origin.
const std::string kStartPage = fmt::format("{}://localhost/index.html", LOCAL_PAGE_SCHEME);

struct Answer {
  bool ok = false;
  std::string text;
};

// Outcome and text go into one string so that a single EXPECT_EQ covers both and prints both when
// it fails. An "ok null" and an "error null" therefore never compare equal.
std::string describe(const Answer& a) { return (a.ok ? "ok " : "error ") + a.text; }

// Dispatches and hands back the pending answer; a second answer to one call
// throws from the promise and fails the test.
std::shared_future<Answer> start_call(const std::string& name, const std::string& args = "{}") {
  // Shared because the reply may run on another thread after start_call has returned. From then on
  // only the copies of the reply hold the promise: if they are all dropped without an answer, the
  // future becomes ready with a broken promise and get() throws, so a lost answer shows at once
  // instead of after the full wait.
  auto promise = std::make_shared<std::promise<Answer>>();
  std::shared_future<Answer> answer = promise->get_future().share();
  dispatch_command({name, args, kStartPage, [promise](bool ok, std::string text) {
                      promise->set_value({ok, std::move(text)});
                    }});
  return answer;
}

Answer call(const std::string& name, const std::string& args = "{}") {
  std::shared_future<Answer> answer = start_call(name, args);
  // The wait is bounded so that a call that is never answered fails its own comparison, as "error
  // <no answer>", instead of hanging the whole run.
  if (answer.wait_for(60s) != std::future_status::ready) return {false, "<no answer>"};
  return answer.get();
}

Answer ok(std::string json) { return {true, std::move(json)}; }
Answer error(std::string text) { return {false, std::move(text)}; }

// The loop in the test below asks only for the names listed here, so a new command needs its own
// line to be covered.
const std::vector<std::string> kNames = {
    "check_hub_status",
    "discover_hubs",
    "start_hub_command",
    "restart_hub_command",
    "is_stack_dev_mode_command",
    "check_docker_available",
    "check_docker_access_command",
    "get_hub_api_url_command",
    "announce_desktop_sign_in_wait_command",
    "get_hub_status_command",
    "get_stack_change_state_command",
    "get_startup_progress_command",
    "read_desktop_logs_command",
    "open_logs_dir_command",
    "open_path_command",
    "save_download_command",
    "is_user_stopped_command",
    "install_docker_command",
    "install_ollama_command",
    "install_and_start_inference_runners_command",
    "install_rocm_command",
    "verify_rocm_command",
    "install_docker_engine_alternative_command",
    "start_wsl_engine_command",
    "consume_pending_pairing_code",
    "consume_pending_portal_auth",
    "consume_pending_install_intent",
    "check_desktop_update_command",
    "get_desktop_release_version_command",
    "perform_desktop_update_command",
    "get_update_progress_command",
    "trigger_host_update_command",
    "get_desktop_restart_state_command",
    "restart_desktop_app_command",
    "flush_dns_cache",
};

TEST(CommandDispatch, HandlesExactlyTheGrantedNames) {
  auto table = build_granted_command_table();
  // Must stop the test on failure, since the loop dereferences the table.
  ASSERT_TRUE(table.ok()) << table.error();
  for (const std::string& name : kNames) {
    EXPECT_TRUE(handles_command(name)) << name;
    // Handling a name and granting it are decided in two separate tables. A command present in one
    // but not in the other could never be used from the page, so each name is put to both.
    EXPECT_TRUE(admit_command(*table, name, "main", kStartPage).ok()) << name << " is handled but not granted";
  }
  // Each near miss differs from a real name in one respect, so a match that ignores case, trims
  // blanks or accepts a prefix fails on a row of its own.
  const struct {
    std::string name;
    std::string why;
  } misses[] = {
      {"Check_hub_status", "capital first letter"},
      {"check_hub_status ", "trailing blank"},
      {"check_hub_statu", "one letter short"},
      {"check_hub_statuss", "one letter more"},
      {"", "empty"},
      {"plugin:window|minimize", "a shell module command"},
  };
  Sandbox sb;
  for (const auto& miss : misses) {
    EXPECT_FALSE(handles_command(miss.name)) << miss.why;
    // The name is quoted back unchanged, trailing blank included. The empty name gives "Command
    // not found" with two blanks in a row.
    EXPECT_EQ(describe(call(miss.name)), describe(error(fmt::format("Command {} not found", miss.name)))) << miss.why;
  }
}

TEST(CommandDispatch, ArgumentAndStateErrorsRunNothing) {
  Sandbox sb;
  // Named only inside the open_path_command row whose path is a list. Its absence after the call
  // shows that the list was not unpacked and acted on.
  const std::string outside = (sb.root() / "created-if-run").string();
  const std::string must_string = "must be a string";
  const struct {
    std::string name;
    std::string args;
    // Whether the hub paths are registered before the call. Without them a command that needs them
    // answers "argument state is not available", even with a good backends list. The two rows that
    // set this do so to let the call get as far as the fault in backends.
    bool hub_paths;
    std::string expected;
  } rows[] = {
      {"check_hub_status", "{}", false, "Command check_hub_status: argument url is missing"},
      {"check_hub_status", R"({"url":null})", false, "Command check_hub_status: argument url must be a string"},
      {"check_hub_status", R"({"url":5002})", false, "Command check_hub_status: argument url must be a string"},
      {"check_hub_status", R"({"URL":"http://127.0.0.1:1"})", false,
       "Command check_hub_status: argument url is missing"},
      {"open_path_command", "{}", false, "Command open_path_command: argument path is missing"},
      {"open_path_command", R"({"path":[")" + outside + R"("]})", false,
       "Command open_path_command: argument path must be a string"},
      {"save_download_command", "{}", false, "Command save_download_command: argument filename is missing"},
      {"save_download_command", R"({"contents":[1]})", false,
       "Command save_download_command: argument filename is missing"},
      {"save_download_command", R"({"filename":"a"})", false,
       "Command save_download_command: argument contents is missing"},
      {"save_download_command", R"({"filename":"a","contents":[256]})", false,
       "Command save_download_command: argument contents must be a list of integers from 0 to 255"},
      {"save_download_command", R"({"filename":"a","contents":[-1]})", false,
       "Command save_download_command: argument contents must be a list of integers from 0 to 255"},
      {"save_download_command", R"({"filename":"a","contents":[1.5]})", false,
       "Command save_download_command: argument contents must be a list of integers from 0 to 255"},
      {"save_download_command", R"({"filename":"a","contents":"AAE="})", false,
       "Command save_download_command: argument contents must be a list of integers from 0 to 255"},
      {"perform_desktop_update_command", R"({"download_url":"https://x"})", false,
       "Command perform_desktop_update_command: argument downloadUrl is missing"},
      {"install_and_start_inference_runners_command", R"({"backends":["cuda"]})", false,
       "Command install_and_start_inference_runners_command: argument state is not available"},
      {"install_and_start_inference_runners_command", R"({"backends":["cuda",1]})", true,
       "Command install_and_start_inference_runners_command: argument backends must be a list of strings"},
      {"install_and_start_inference_runners_command", "{}", true,
       "Command install_and_start_inference_runners_command: argument backends is missing"},
      {"start_hub_command", "{}", false, "Command start_hub_command: argument state is not available"},
      {"restart_hub_command", "{}", false, "Command restart_hub_command: argument state is not available"},
      {"get_hub_api_url_command", "{}", false, "Command get_hub_api_url_command: argument state is not available"},
      {"start_wsl_engine_command", "{}", false, "Command start_wsl_engine_command: argument state is not available"},
      {"consume_pending_pairing_code", "{}", false,
       "Command consume_pending_pairing_code: argument state is not available"},
      {"consume_pending_portal_auth", "{}", false,
       "Command consume_pending_portal_auth: argument state is not available"},
      {"consume_pending_install_intent", "{}", false,
       "Command consume_pending_install_intent: argument state is not available"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + " " + row.args);
    // Rows further down, such as start_hub_command, expect the state to be unavailable although
    // rows before them registered it, so each row has to begin from a reset process.
    test::reset_process_state();
    bool started = false;
    // A start or restart that got past its inputs would reach this body and set the flag. The flag
    // is read after the answer has arrived.
    set_start_sequence_for_testing([&](const fs::path&, const fs::path&, const fs::path&) -> Result<std::string> {
      started = true;
      return std::string("started");
    });
    if (row.hub_paths) manage_hub_paths(default_hub_paths(sb.data_dir()));
    EXPECT_EQ(describe(call(row.name, row.args)), describe(error(row.expected)));
    EXPECT_FALSE(started);
    EXPECT_FALSE(fs::exists(outside));
  }
}

TEST(CommandDispatch, AListArgumentOfTheWrongKindIsRefusedBeforeAnyWork) {
  Sandbox sb;
  // Registered so that the state is there and the argument is the only thing left to refuse. A
  // lone string is not taken as a list of one.
  manage_hub_paths(default_hub_paths(sb.data_dir()));
  EXPECT_EQ(describe(call("install_and_start_inference_runners_command", R"({"backends":"ollama"})")),
            describe(error("Command install_and_start_inference_runners_command: argument backends must be a list of "
                           "strings")));
}

using qz::test::nested;

// Arguments nested past the bound are refused as they are read, before any
// value is built from them or any work is done; anywhere in the arguments,
// the bytes of a download included.
TEST(CommandDispatch, ArgumentsNestedPastTheBoundAreRefusedBeforeAnyWork) {
  Sandbox sb;
  // The object that holds the arguments counts as a level itself. With 512 lists inside it the
  // depth is 513 and the call is refused; with 511 it is exactly 512, so reading succeeds and the
  // complaint is about the kind of path instead.
  const std::string too_deep = "arguments are nested too deeply (more than 512 levels)";
  const struct {
    std::string name;
    std::string args;
    std::string expected;
  } rows[] = {
      {"save_download_command", R"({"filename":"deep.bin","contents":)" + nested(100000, "[", "]", "1") + "}",
       "Command save_download_command: " + too_deep},
      {"save_download_command",
       R"({"filename":"deep.bin","contents":[1,2],"x":)" + nested(100000, "{\"a\":", "}", "0") + "}",
       "Command save_download_command: " + too_deep},
      {"open_path_command", R"({"path":)" + nested(512, "[", "]") + "}", "Command open_path_command: " + too_deep},
      // At the bound, the arguments are read and judged as usual.
      {"open_path_command", R"({"path":)" + nested(511, "[", "]") + "}",
       "Command open_path_command: argument path must be a string"},
  };
  for (const auto& row : rows) {
    // Cut to 60 characters because the deepest rows carry well over 100,000 of them.
    SCOPED_TRACE(row.name + " " + row.args.substr(0, 60));
    EXPECT_EQ(describe(call(row.name, row.args)), describe(error(row.expected)));
  }
  // Both download rows use this file name. The second has a good filename and good contents, and
  // only the extra key x is too deep, so a command that ran in spite of it would leave the file
  // here.
  EXPECT_FALSE(fs::exists(sb.home() / "Downloads" / "deep.bin"));
}

TEST(CommandDispatch, InlineAnswers) {
  Sandbox sb;
  const fs::path env_file = sb.root() / "stack.env";
  const struct {
    std::string why;
    std::optional<std::string> env;  // none: no file
    // How many changes are raised before the call. Two of them are still reported as a plain true,
    // not as a count.
    std::uint64_t changes;
    bool starting;
    std::string name;
    Answer expected;
  } rows[] = {
      {"no env file", std::nullopt, 0, false, "get_hub_api_url_command", ok(R"("http://127.0.0.1:5002")")},
      {"no API_PORT line", "HUB_PORT=80\n", 0, false, "get_hub_api_url_command", ok(R"("http://127.0.0.1:5002")")},
      {"API_PORT 5100", "X=1\nAPI_PORT=5100\nAPI_PORT=6000\n", 0, false, "get_hub_api_url_command",
       ok(R"("http://127.0.0.1:5100")")},
      {"two changes, no start", std::nullopt, 2, false, "get_stack_change_state_command",
       ok(R"({"stack_change_pending":true,"start_in_progress":false})")},
      {"start only", std::nullopt, 0, true, "get_stack_change_state_command",
       ok(R"({"stack_change_pending":false,"start_in_progress":true})")},
      {"version", std::nullopt, 0, false, "get_desktop_release_version_command", ok(R"("0.3.9")")},
      {"not stack-dev", std::nullopt, 0, false, "is_stack_dev_mode_command", ok("false")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    test::reset_process_state();
    manage_hub_paths({sb.data_dir(), sb.data_dir() / "docker-compose.yml", env_file});
    // The file outlives the process reset, so a row without one has to clear what the row before
    // wrote. Removing a file that does not exist is no error.
    fs::remove(env_file);
    if (row.env) test::write_text(env_file, *row.env);
    for (std::uint64_t i = 0; i < row.changes; ++i) raise_stack_change();
    START_IN_PROGRESS.store(row.starting);
    // Inline: answered before dispatch_command returns.
    std::shared_future<Answer> answer = start_call(row.name);
    // Stops the test if the answer is still pending, because get() below would wait for it without
    // limit.
    ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(describe(answer.get()), describe(row.expected));
    // Each raise is matched by one lower, so no pending change is carried into the next row.
    for (std::uint64_t i = 0; i < row.changes; ++i) lower_stack_change();
  }
  // Case and surrounding blanks do not matter for this setting. It is read when the command is
  // called: the last row above got false in this same process.
  sb.set_env("QZ_HUB_STACK_DEV", " Yes ");
  EXPECT_EQ(describe(call("is_stack_dev_mode_command")), describe(ok("true")));
}

TEST(CommandDispatch, ConsumeCommandsHandOverEachValueOnce) {
  Sandbox sb;
  // Without this registration the three consume commands answer that their state is not available,
  // as the argument test above expects.
  manage_pending_states();
  pending_deep_links().pairing_code.put("AB12CD");
  pending_deep_links().pairing_code.put("ZX98QW");  // the newer link wins
  // The missing token is left out of the answer instead of being sent as null, and the quotes in
  // the error text have to come back escaped.
  pending_deep_links().portal_auth.put(PortalAuth{std::nullopt, "denied \"x\""});
  pending_deep_links().install_intent.put(InstallIntent{"notes", "store-1", std::nullopt});
  const struct {
    std::string name;
    Answer first;
  } rows[] = {
      {"consume_pending_pairing_code", ok(R"("ZX98QW")")},
      {"consume_pending_portal_auth", ok(R"({"error":"denied \"x\""})")},
      {"consume_pending_install_intent", ok(R"({"appSlug":"notes","storeId":"store-1"})")},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(describe(call(row.name)), describe(row.first)) << row.name;
    // An emptied slot is a success with null, not an error, so a page can ask at any time.
    EXPECT_EQ(describe(call(row.name)), describe(ok("null"))) << row.name;
  }
  pending_deep_links().portal_auth.put(PortalAuth{"t0k", "e"});
  pending_deep_links().install_intent.put(InstallIntent{"a", "s", "d"});
  EXPECT_EQ(describe(call("consume_pending_portal_auth")), describe(ok(R"({"token":"t0k","error":"e"})")));
  EXPECT_EQ(describe(call("consume_pending_install_intent")),
            describe(ok(R"({"appSlug":"a","storeId":"s","deviceId":"d"})")));
  // A filled slot whose fields are all unset answers "{}", which keeps it distinct from the "null"
  // of an empty slot.
  pending_deep_links().portal_auth.put(PortalAuth{});
  EXPECT_EQ(describe(call("consume_pending_portal_auth")), describe(ok("{}")));

  // Taking one kind leaves the others pending.
  pending_deep_links().pairing_code.put("KEEP01");
  // The install intent was already taken above, so this call finds nothing, and it must not
  // disturb the pairing code stored just before.
  EXPECT_EQ(describe(call("consume_pending_install_intent")), describe(ok("null")));
  EXPECT_EQ(describe(call("consume_pending_pairing_code")), describe(ok(R"("KEEP01")")));
}

}  // namespace
}  // namespace qz

namespace qz {
namespace {

// The update commands through the dispatcher: the page gets the check's
// record, the progress slot and the update's refusals in its words.
TEST(CommandDispatch, UpdateCommandsAnswerThroughTheFrame) {
  Sandbox sb;
  std::unique_ptr<test::ReleaseServer> server = test::ReleaseServer::on_build_port();
  const std::string dmg = server->origin() + "/v0.3.9/Hub.dmg";
  server->set_answer("/latest.json", test::ReleaseAnswer{.body = R"({"version":"0.3.9"})"});
  // The version from latest.json leads to this manifest. The check's answer carries its size of 3
  // unchanged and its digest "AB" in lower case as "ab". The released version equals the running
  // one, 0.3.9, so updateAvailable is false, yet the download details are filled in all the same.
  server->set_answer("/v0.3.9/manifest.json",
                     test::ReleaseAnswer{.body = R"({"version":"0.3.9","platforms":{"darwin-x86_64":{"dmg":{"url":")" +
                                                 dmg + R"(","sha256":"AB","size":3}}}})"});
  EXPECT_EQ(describe(call("get_update_progress_command")), "ok null");
  // A key the command does not know is passed over, not refused.
  EXPECT_EQ(describe(call("check_desktop_update_command", R"({"ignored":1})")),
            R"(ok {"currentVersion":"0.3.9","latestVersion":"0.3.9","downloadUrl":")" + dmg +
                R"(","updateAvailable":false,"expectedSize":3,"expectedSha256":"ab","packageFormat":"dmg"})");
  EXPECT_EQ(describe(call("perform_desktop_update_command", "{}")),
            "error Command perform_desktop_update_command: argument downloadUrl is missing");
  // This refusal comes from the command itself, so it reaches the page bare, while the missing
  // argument above is worded by the frame with the command's name in front.
  EXPECT_EQ(describe(call("perform_desktop_update_command", R"({"downloadUrl":"https://elsewhere.example/a.dmg"})")),
            "error Untrusted download URL");
  // A refused update must leave the progress slot as empty as it was at the start.
  EXPECT_EQ(describe(call("get_update_progress_command")), "ok null");
  server->stop();
  const std::string failed = describe(call("check_desktop_update_command"));
  // Only the outcome is checked, by the prefix at position 0, because the rest of the text depends
  // on how the connection failed.
  EXPECT_EQ(failed.rfind("error ", 0), 0u) << failed;
}

}  // namespace
}  // namespace qz
