#include "core/host/open_path.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/util/files.h"
#include "core/util/openers.h"
#include "core/util/timing.h"
#include "tests/support/desktop_log.h"
#include "tests/support/eventually.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::log_entries;
using test::read_text;
using test::Sandbox;

// The arguments of a stand-in's last run (NUL after each), or "not run".
std::string argv_of(const fs::path& record) {
  if (!fs::exists(record)) return "not run";
  std::string out;
  const std::string bytes = read_text(record);
  for (std::size_t start = 0, nul; (nul = bytes.find('\0', start)) != std::string::npos; start = nul + 1) {
    out += "[" + bytes.substr(start, nul - start) + "]";
  }
  return out;
}

// Stand-ins for the system's opener and the session bus client: they record
// their arguments and exit with the status the row sets.
struct OpenFixture {
  Sandbox sb;
  fs::path xdg_record = sb.root() / "xdg-open.argv";
  fs::path dbus_record = sb.root() / "dbus-send.argv";
  fs::path folder = sb.root() / "app data, \"v2\" $(touch pwned)";

  OpenFixture() {
    for (const auto& [name, record, status] : {std::tuple{"xdg-open", xdg_record, "QZ_XDG_STATUS"},
                                               std::tuple{"dbus-send", dbus_record, "QZ_DBUS_STATUS"}}) {
      sb.add_program(name, std::string("#!/bin/sh\nprintf '%s\\0' \"$@\" > '") + record.string() + "'\nexit ${" +
                               status + ":-0}\n");
    }
    fs::create_directories(folder);
    test::write_text(sb.root() / "file.txt", "x");
    fs::create_directory_symlink(folder, sb.root() / "link");
  }
  std::vector<std::string> log() const { return log_entries(sb.data_dir()); }
};

std::string reveal_argv(const std::string& uri) {
  return "[--session][--print-reply][--dest=org.freedesktop.FileManager1][/org/freedesktop/FileManager1]"
         "[org.freedesktop.FileManager1.ShowItems][array:string:" +
         uri + "][string:]";
}

TEST(OpenPath, RefusalsAreLoggedAndReturnedWithoutRunningAnything) {
  OpenFixture f;
  const std::string file = (f.sb.root() / "file.txt").string();
  const struct {
    std::string path;
    bool create;
    std::string reason;
  } cases[] = {
      {"", false, "Path is empty"},
      {"", true, "Path is empty"},
      {"qz-open-path-probe", true, "Path is not absolute: qz-open-path-probe"},
      {"./" + f.folder.string(), false, "Path is not absolute: ./" + f.folder.string()},
      {f.sb.root().string() + "/missing", false, "Path does not exist: " + f.sb.root().string() + "/missing"},
      {file, false, "Path is not a directory: " + file},
      {file, true, "Path is not a directory: " + file},
      {file + "/inside", false, "Cannot access path: " + file + "/inside (" + errno_text(ENOTDIR) + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fs::remove(desktop_log_path(f.sb.data_dir()));
    const Status got = open_path_checked(c.path, c.create);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.reason);
    EXPECT_EQ(f.log(), std::vector<std::string>{"open_folder: refused to open " + c.path + ": " + c.reason});
    EXPECT_EQ(argv_of(f.xdg_record), "not run");
  }
  EXPECT_FALSE(fs::exists("qz-open-path-probe")) << "a relative folder was created where the process runs";
}

// What an opening's watch told after the answer, gathered from its thread.
struct LateFailures {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> told = std::make_shared<std::vector<std::string>>();
  FolderFailure report() const {
    return [mu = mu, told = told](const std::string& error) {
      std::lock_guard lock(*mu);
      told->push_back(error);
    };
  }
  std::vector<std::string> now() const {
    std::lock_guard lock(*mu);
    return *told;
  }
};

// The opening is answered once an opener runs; whatever the openers'
// watches find after that (a failed xdg-open, a failed reveal) is logged and
// told to the caller's report, not returned. Only when no opener can even be
// started is the failure the answer.
TEST(OpenPath, OpensWithTheSystemAndFallsBackToRevealing) {
  const std::string not_found = errno_text(ENOENT);
  const struct {
    const char* why;
    std::optional<std::string> xdg_status, dbus_status;
    bool remove_xdg_open, remove_dbus_send;  // and no real one behind the stand-ins
    std::string error;                       // empty: answered with success
    std::optional<std::string> late;         // told after the answer
    std::vector<std::string> log_tail;
    bool revealed;
  } cases[] = {
      {"the opener takes it", std::nullopt, std::nullopt, false, false, "", std::nullopt, {}, false},
      {"the opener fails, the file browser reveals it",
       "4",
       std::nullopt,
       false,
       false,
       "",
       std::nullopt,
       {"open_path failed for {}: xdg-open exited with status 4; falling back to reveal_item_in_dir"},
       true},
      {"both fail",
       "3",
       "1",
       false,
       false,
       "",
       "dbus-send exited with status 1",
       {"open_path failed for {}: xdg-open exited with status 3; falling back to reveal_item_in_dir",
        "failed to open {}: dbus-send exited with status 1"},
       true},
      {"the opener fails and no file browser can be asked",
       "3",
       std::nullopt,
       false,
       true,
       "",
       "cannot run dbus-send: " + not_found,
       {"open_path failed for {}: xdg-open exited with status 3; falling back to reveal_item_in_dir",
        "failed to open {}: cannot run dbus-send: " + not_found},
       false},
      {"no opener installed",
       std::nullopt,
       std::nullopt,
       true,
       false,
       "",
       std::nullopt,
       {"open_path failed for {}: cannot run xdg-open: " + not_found + "; falling back to reveal_item_in_dir"},
       true},
      {"neither installed: the answer says so",
       std::nullopt,
       std::nullopt,
       true,
       true,
       "cannot run dbus-send: " + not_found,
       std::nullopt,
       {"open_path failed for {}: cannot run xdg-open: " + not_found + "; falling back to reveal_item_in_dir",
        "failed to open {}: cannot run dbus-send: " + not_found},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    OpenFixture f;
    f.sb.set_env("QZ_XDG_STATUS", c.xdg_status);
    f.sb.set_env("QZ_DBUS_STATUS", c.dbus_status);
    if (c.remove_xdg_open || c.remove_dbus_send) f.sb.set_env("PATH", f.sb.bin().string());
    if (c.remove_xdg_open) fs::remove(f.sb.bin() / "xdg-open");
    if (c.remove_dbus_send) fs::remove(f.sb.bin() / "dbus-send");
    const std::string path = f.folder.string();
    LateFailures late;

    const Status got = open_path_checked(path, false, late.report());
    EXPECT_EQ(got.ok() ? "" : got.error(), c.error);
    std::vector<std::string> want{"open_folder: opening " + path};
    for (std::string line : c.log_tail) want.push_back("open_folder: " + line.replace(line.find("{}"), 2, path));
    EXPECT_TRUE(test::eventually([&] { return f.log().size() >= want.size(); }));
    EXPECT_EQ(f.log(), want);
    EXPECT_TRUE(test::eventually([&] { return late.now().size() >= (c.late ? 1u : 0u); }));
    EXPECT_EQ(late.now(), c.late ? std::vector<std::string>{*c.late} : std::vector<std::string>{});
    // The stand-ins' records are read once whole.
    const std::string xdg_argv = c.remove_xdg_open ? "not run" : "[" + path + "]";
    EXPECT_TRUE(test::eventually([&] { return argv_of(f.xdg_record) == xdg_argv; })) << argv_of(f.xdg_record);
    // The blank, comma and quotes are escaped in the URI, so the bus client
    // reads one array element.
    const std::string uri = "file://" + f.sb.root().string() + "/app%20data%2C%20%22v2%22%20%24%28touch%20pwned%29";
    const std::string dbus_argv = c.revealed ? reveal_argv(uri) : "not run";
    EXPECT_TRUE(test::eventually([&] { return argv_of(f.dbus_record) == dbus_argv; })) << argv_of(f.dbus_record);
    EXPECT_FALSE(fs::exists(f.sb.root() / "pwned"));
  }
}

TEST(OpenPath, LinksToFoldersAndCreatedFoldersAreOpened) {
  OpenFixture f;
  const std::string link = (f.sb.root() / "link").string();
  ASSERT_TRUE(open_path_checked(link, false).ok());
  // Answered once the opener runs: its record follows.
  EXPECT_TRUE(test::eventually([&] { return argv_of(f.xdg_record) == "[" + link + "]"; }))
      << argv_of(f.xdg_record) << ": opened as the caller named it";

  // The log folder is made when it is missing.
  const fs::path logs = f.sb.data_dir() / "logs";
  fs::remove_all(f.sb.data_dir());
  ASSERT_TRUE(open_logs_dir().ok());
  EXPECT_TRUE(fs::is_directory(logs));
  EXPECT_TRUE(test::eventually([&] { return argv_of(f.xdg_record) == "[" + logs.string() + "]"; }))
      << argv_of(f.xdg_record);
  EXPECT_EQ(f.log(), std::vector<std::string>{"open_folder: opening " + logs.string()});

  const fs::path fresh = f.sb.root() / "new" / "nested";
  ASSERT_TRUE(open_path_checked(fresh.string(), true).ok());
  EXPECT_TRUE(fs::is_directory(fresh));
}

// An opener that stays with the folder (xdg-open runs the file browser
// itself where no desktop takes the folder over) holds nothing: with a wait
// longer than the test, each opening is answered while its opener still
// runs, up to the bound of running openers; past it an opening is refused in
// words and logged, and no file browser is asked either. Once they end, the
// next opens again.
TEST(OpenPath, OpenersThatStayHoldNothingUpToTheBound) {
  OpenFixture f;
  const fs::path release = f.sb.root() / "release";
  const fs::path opened = f.sb.root() / "opened";
  fs::create_directory(opened);
  f.sb.add_program("xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + "'/$$\nwhile [ ! -e '" +
                                   release.string() + "' ]; do sleep 0.1; done\n");
  // Released however the test ends, so that none stays behind it.
  struct Release {
    fs::path file;
    Millis kept = waits().opener_wait;
    ~Release() {
      test::write_text(file, "");
      waits().opener_wait = kept;
    }
  } released{release};
  waits().opener_wait = Millis{3600000};
  const auto running = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(opened)) ++n;
    return n;
  };
  const std::string path = f.folder.string();
  std::vector<std::string> answers;
  // On a thread of its own, so that an opening that waited for its opener
  // fails the test instead of holding it.
  auto opening = std::async(std::launch::async, [&] {
    for (std::size_t n = 0; n < MAX_RUNNING_OPENERS + 3; ++n) {
      const Status got = open_path_checked(path, false);
      answers.push_back(got.ok() ? "ok" : got.error());
    }
  });
  ASSERT_EQ(opening.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "an opening waited for xdg-open";
  std::vector<std::string> want(MAX_RUNNING_OPENERS, "ok");
  want.insert(want.end(), 3, openers_refusal());
  EXPECT_EQ(answers, want);
  EXPECT_TRUE(test::eventually([&] { return running() == MAX_RUNNING_OPENERS; })) << running();
  EXPECT_FALSE(fs::exists(release)) << "answered only once the openers ended";
  EXPECT_EQ(argv_of(f.dbus_record), "not run");
  const std::vector<std::string> log = f.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "open_folder: failed to open " + path + ": " + openers_refusal()), 3)
      << log.back();

  test::write_text(release, "");
  // Ended, they no longer count.
  EXPECT_TRUE(test::eventually([&] { return open_path_checked(path, false).ok(); }));
  EXPECT_TRUE(test::eventually([&] { return running() == MAX_RUNNING_OPENERS + 1; }));
}

}  // namespace
}  // namespace qz
