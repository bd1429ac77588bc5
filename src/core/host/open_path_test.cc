#include "core/host/open_path.h"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/util/files.h"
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

TEST(OpenPath, OpensWithTheSystemAndFallsBackToRevealing) {
  const struct {
    const char* why;
    std::optional<std::string> xdg_status, dbus_status;
    bool only_bin_on_path;  // no real opener behind the stand-ins
    bool remove_xdg_open;
    std::string error;  // empty: success
    std::vector<std::string> log_tail;
    bool revealed;
  } cases[] = {
      {"the opener takes it", std::nullopt, std::nullopt, false, false, "", {}, false},
      {"the opener fails, the file browser reveals it",
       "4",
       std::nullopt,
       false,
       false,
       "",
       {"open_path failed for {}: xdg-open exited with status 4; falling back to reveal_item_in_dir"},
       true},
      {"both fail",
       "3",
       "1",
       false,
       false,
       "dbus-send exited with status 1",
       {"open_path failed for {}: xdg-open exited with status 3; falling back to reveal_item_in_dir",
        "failed to open {}: dbus-send exited with status 1"},
       true},
      {"no opener installed",
       std::nullopt,
       std::nullopt,
       true,
       true,
       "",
       {"open_path failed for {}: cannot run xdg-open: " + errno_text(ENOENT) + "; falling back to reveal_item_in_dir"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    OpenFixture f;
    f.sb.set_env("QZ_XDG_STATUS", c.xdg_status);
    f.sb.set_env("QZ_DBUS_STATUS", c.dbus_status);
    if (c.only_bin_on_path) f.sb.set_env("PATH", f.sb.bin().string());
    if (c.remove_xdg_open) fs::remove(f.sb.bin() / "xdg-open");
    const std::string path = f.folder.string();

    const Status got = open_path_checked(path, false);
    EXPECT_EQ(got.ok() ? "" : got.error(), c.error);
    std::vector<std::string> want{"open_folder: opening " + path};
    for (std::string line : c.log_tail) want.push_back("open_folder: " + line.replace(line.find("{}"), 2, path));
    EXPECT_EQ(f.log(), want);
    EXPECT_EQ(argv_of(f.xdg_record), c.remove_xdg_open ? "not run" : "[" + path + "]");
    // The blank, comma and quotes are escaped in the URI, so the bus client
    // reads one array element.
    const std::string uri = "file://" + f.sb.root().string() + "/app%20data%2C%20%22v2%22%20%24%28touch%20pwned%29";
    EXPECT_EQ(argv_of(f.dbus_record), c.revealed ? reveal_argv(uri) : "not run");
    EXPECT_FALSE(fs::exists(f.sb.root() / "pwned"));
  }
}

TEST(OpenPath, LinksToFoldersAndCreatedFoldersAreOpened) {
  OpenFixture f;
  const std::string link = (f.sb.root() / "link").string();
  ASSERT_TRUE(open_path_checked(link, false).ok());
  EXPECT_EQ(argv_of(f.xdg_record), "[" + link + "]") << "opened as the caller named it";

  // The log folder is made when it is missing.
  const fs::path logs = f.sb.data_dir() / "logs";
  fs::remove_all(f.sb.data_dir());
  ASSERT_TRUE(open_logs_dir().ok());
  EXPECT_TRUE(fs::is_directory(logs));
  EXPECT_EQ(argv_of(f.xdg_record), "[" + logs.string() + "]");
  EXPECT_EQ(f.log(), std::vector<std::string>{"open_folder: opening " + logs.string()});

  const fs::path fresh = f.sb.root() / "new" / "nested";
  ASSERT_TRUE(open_path_checked(fresh.string(), true).ok());
  EXPECT_TRUE(fs::is_directory(fresh));
}

TEST(OpenPath, AnOpenerThatStaysWithTheFolderCountsAsDone) {
  OpenFixture f;
  const fs::path release = f.sb.root() / "release";
  const fs::path ended = f.sb.root() / "ended";
  f.sb.add_program("xdg-open", "#!/bin/sh\nwhile [ ! -e '" + release.string() + "' ]; do sleep 0.05; done\ntouch '" +
                                   ended.string() + "'\n");
  // The opener never ends on its own within the wait, whatever its length.
  waits().opener_wait = Millis{100};
  EXPECT_TRUE(open_path_checked(f.folder.string(), false).ok());
  EXPECT_EQ(argv_of(f.dbus_record), "not run");
  test::write_text(release, "");
  EXPECT_TRUE(test::eventually([&] { return fs::exists(ended); }));
}

}  // namespace
}  // namespace qz
