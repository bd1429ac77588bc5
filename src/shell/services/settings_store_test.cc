#include "shell/services/settings_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/util/files.h"
#include "shell/services/test_support.h"

namespace qz::shell {
namespace {

using nlohmann::json;
using test::TempFolder;
using namespace std::chrono_literals;

// A clock the test moves by hand, so that "100 ms after the last change" is
// judged on the store's own terms, whatever the machine's speed.
struct HandClock {
  std::atomic<std::chrono::steady_clock::rep> ticks{0};
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks.load()));
  }
  void advance(std::chrono::milliseconds d) { ticks += std::chrono::steady_clock::duration(d).count(); }
};

TEST(SettingsStore, ABurstOfChangesIsWrittenOnceAHundredMillisecondsAfterTheLast) {
  TempFolder dir;
  HandClock clock;
  std::atomic<int> writes{0};
  const auto file = dir.path() / "settings.json";
  StoreOptions options;
  options.now = [&] { return clock.now(); };
  options.on_written = [&] { ++writes; };
  {
    auto store = SettingsStore::open(file, options);
    ASSERT_TRUE(store.ok()) << store.error();
    // 50 sets in 50 ms.
    for (int i = 1; i <= 50; ++i) {
      (*store)->set("window_x", i);
      clock.advance(1ms);
    }
    clock.advance(98ms);  // 99 ms after the last set
    (*store)->wake_for_testing();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(writes.load(), 0) << "written before the store was quiet for 100 ms";
    EXPECT_FALSE(std::filesystem::exists(file));

    clock.advance(1ms);
    (*store)->wake_for_testing();
    ASSERT_TRUE(test::eventually([&] { return writes.load() == 1; }));
    EXPECT_EQ(json::parse(test::read_text(file)), (json{{"window_x", 50}}));
  }
  // Nothing was left unsaved, so closing the store writes nothing more.
  EXPECT_EQ(writes.load(), 1);
}

TEST(SettingsStore, KeepsWhatWasSetAndDeletedAcrossAReopen) {
  TempFolder dir;
  const auto file = dir.path() / "settings.json";
  {
    auto store = SettingsStore::open(file);
    ASSERT_TRUE(store.ok()) << store.error();
    (*store)->set("window_x", -40);
    (*store)->set("window_width", 1280);
    (*store)->set("page", json{{"theme", "dark"}});
    EXPECT_TRUE((*store)->remove("window_x"));
    EXPECT_FALSE((*store)->remove("window_y"));
    // The store writes by itself, without a save.
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(file); }));
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = SettingsStore::open(file);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ((*again)->entries(), (json{{"page", {{"theme", "dark"}}}, {"window_width", 1280}}));
  EXPECT_FALSE((*again)->get("window_x").has_value());
}

TEST(SettingsStore, AFileThatIsNotAJsonObjectIsReportedAndLeftAsItIs) {
  const struct {
    const char* why;
    std::string content;
  } cases[] = {
      {"cut off mid-object", "{\"window_x\": 10, \"window_y\":"},
      {"an array", "[1, 2, 3]"},
      {"a bare text", "\"window_x\""},
      {"empty", ""},
      {"binary bytes", std::string("\x00\xff{\x01", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempFolder dir;
    const auto file = dir.path() / "settings.json";
    test::write_text(file, c.content, 0600);
    auto store = SettingsStore::open(file);
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error(), "settings file " + file.string() + " does not hold a JSON object; it was left as it is");
    EXPECT_EQ(test::read_text(file), c.content);
  }
}

// `depth` openers, `middle`, then as many closers.
std::string nested(std::size_t depth, const std::string& open, const std::string& close,
                   const std::string& middle = "") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += middle;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Copying or printing a deeply nested value recurses once per level and
// overflows the stack: such a file is refused before any value is built,
// and kept for the user.
TEST(SettingsStore, AFileNestedTooDeeplyIsRefusedAndLeftAsItIs) {
  const struct {
    const char* why;
    std::string content;
    bool opens;
  } cases[] = {
      {"100,000 arrays under a key, beside the geometry",
       "{\"window_x\": 10, \"deep\": " + nested(100000, "[", "]") + ", \"window_y\": 20}", false},
      {"100,000 objects", nested(100000, "{\"a\":", "}", "0"), false},
      {"one level past the bound", "{\"a\": " + nested(512, "[", "]") + "}", false},
      {"at the bound", "{\"a\": " + nested(511, "[", "]") + "}", true},
      {"brackets inside a text do not count", "{\"a\": \"" + nested(100000, "[", "") + "\\\"{\"}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempFolder dir;
    const auto file = dir.path() / "settings.json";
    test::write_text(file, c.content, 0600);
    auto store = SettingsStore::open(file);
    if (c.opens) {
      ASSERT_TRUE(store.ok()) << store.error();
      EXPECT_EQ((*store)->entries().dump().size(), json::parse(c.content).dump().size());
      continue;
    }
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error(),
              "settings file " + file.string() + " is nested more than 512 levels deep; it was left as it is");
    EXPECT_EQ(test::read_text(file), c.content);
  }
}

TEST(SettingsStore, AReloadOfACorruptFileKeepsWhatTheStoreHeld) {
  TempFolder dir;
  const auto file = dir.path() / "settings.json";
  auto store = SettingsStore::open(file);
  ASSERT_TRUE(store.ok()) << store.error();
  (*store)->set("window_x", 5);
  ASSERT_TRUE((*store)->save().ok());
  test::write_text(file, "{broken", 0600);
  EXPECT_FALSE((*store)->reload().ok());
  EXPECT_EQ((*store)->get("window_x"), json(5));
  EXPECT_EQ(test::read_text(file), "{broken");
}

// Four whole store files, each large enough that writing it takes many
// pages, where a kill can land.
std::vector<std::string> store_files() {
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) {
    // Spelled out rather than encoded: encoding megabytes is slow under the sanitizers.
    files.push_back("{\"blob\": \"" + std::string(1u << 20, static_cast<char>('a' + i)) +
                    "\", \"counter\": " + std::to_string(i) + "}\n");
  }
  return files;
}

// Replaces the file with the four contents in turn, as fast as it can, and
// prints a line after each; the test kills it mid-write. The store writes
// its file only this way.
QZ_CHILD_MODE(store_writer) {
  const std::vector<std::string> files = store_files();
  for (std::size_t i = 0;; ++i) {
    if (!write_file_atomic(args.at(0), files[i % files.size()]).ok()) return 4;
    std::printf("%zu\n", i);
    std::fflush(stdout);
  }
}

TEST(SettingsStore, AWriterKilledAtAnyMomentLeavesAWholeFile) {
  TempFolder dir;
  const auto file = dir.path() / "settings.json";
  const std::vector<std::string> files = store_files();
  std::mt19937 random(20261217);
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::Child child = test::start_child("store_writer", {file.string()});
    ASSERT_TRUE(child.read_line().has_value()) << "the writer ended early";
    // Kill it at a random moment of its next writes.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 10000));
    child.kill_hard();
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
    EXPECT_NE(std::find(files.begin(), files.end(), test::read_text(file)), files.end()) << "torn file";
    // The store opens it, and clears what the killed writer left behind.
    ASSERT_TRUE(SettingsStore::open(file).ok());
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      EXPECT_EQ(entry.path().filename(), "settings.json");
    }
  }
}

TEST(StoreFolder, PageStoreNamesStayInsideTheFolder) {
  TempFolder outside;
  TempFolder root;
  const auto folder = root.path() / "zorvane.app.hub";
  std::filesystem::create_directories(folder / "inner");
  std::filesystem::create_directory_symlink(outside.path(), folder / "link-out");
  std::filesystem::create_directory_symlink(folder / "inner", folder / "link-in");
  test::write_text(outside.path() / "secret.json", "{}");
  std::filesystem::create_symlink(outside.path() / "secret.json", folder / "file-out.json");

  const struct {
    const char* name;
    bool allowed;
  } cases[] = {
      {"settings.json", true}, {"pages/start.json", true},    {"link-in/x.json", true},
      {"../x.json", false},    {"pages/../../x.json", false}, {"pages/../x.json", false},
      {"./x.json", false},     {"/etc/x.json", false},        {"", false},
      {"pages/", false},       {"link-out/x.json", false},    {"file-out.json", false},
  };
  StoreFolder stores(folder);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = stores.open(c.name);
    if (c.allowed) {
      ASSERT_TRUE(store.ok()) << store.error();
      (*store)->set("k", 1);
      ASSERT_TRUE((*store)->save().ok());
    } else {
      ASSERT_FALSE(store.ok());
      EXPECT_EQ(store.error(), std::string("Not allowed to use store path ") + c.name);
    }
  }
  // Nothing was written outside, and the one file there is untouched.
  EXPECT_EQ(test::read_text(outside.path() / "secret.json"), "{}");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside.path()), {}), 1);
  // One name, one store: what one caller sets, the next one sees.
  auto first = stores.open("settings.json");
  auto second = stores.open("settings.json");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->get(), second->get());
}

}  // namespace
}  // namespace qz::shell
