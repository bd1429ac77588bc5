#include "shell/services/settings_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/util/files.h"
#include "shell/services/test_support.h"
#include "tests/support/bytes_read.h"
#include "tests/support/nested_json.h"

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
      ASSERT_TRUE((*store)->set("window_x", i).ok());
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
    ASSERT_TRUE((*store)->set("window_x", -40).ok());
    ASSERT_TRUE((*store)->set("window_width", 1280).ok());
    ASSERT_TRUE((*store)->set("page", json{{"theme", "dark"}}).ok());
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

using qz::test::nested;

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

// What is not a settings file is judged by what the opened file is, before
// a byte of it is read: a 1 GiB file is refused by its size alone.
TEST(SettingsStore, AFileThatIsNotASmallRegularFileIsRefusedUnread) {
  const struct {
    const char* why;
    std::function<void(const std::filesystem::path&)> make;
    const char* reason;
  } cases[] = {
      {"a sparse file of 1 GiB",
       [](const std::filesystem::path& file) {
         test::write_text(file, "{}", 0600);
         std::filesystem::resize_file(file, std::uintmax_t{1} << 30);
       },
       "is too large"},
      {"one byte past 16 MiB",
       [](const std::filesystem::path& file) {
         test::write_text(file, "{\"a\": \"" + std::string((16u << 20) - 8, 'x') + "\"}", 0600);
       },
       "is too large"},
      {"a folder", [](const std::filesystem::path& file) { std::filesystem::create_directory(file); },
       "is not a regular file"},
      {"a FIFO without a writer", [](const std::filesystem::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempFolder dir;
    const auto file = dir.path() / "settings.json";
    c.make(file);
    const std::uint64_t before = qz::test::bytes_read_so_far();
    auto store = SettingsStore::open(file);
    const std::uint64_t read = qz::test::bytes_read_so_far() - before;
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error(), "settings file " + file.string() + " " + c.reason + "; it was left as it is");
    EXPECT_LT(read, 1u << 20) << "bytes read before the refusal";
  }
  // At the bound it is read as it is.
  TempFolder dir;
  const auto file = dir.path() / "settings.json";
  const std::string full = "{\"a\": \"" + std::string((16u << 20) - 9, 'x') + "\"}";
  ASSERT_EQ(full.size(), 16u << 20);
  test::write_text(file, full, 0600);
  auto store = SettingsStore::open(file);
  ASSERT_TRUE(store.ok()) << store.error();
  EXPECT_EQ((*store)->get("a")->get<std::string>().size(), full.size() - 9);
}

// A value the file could not be read back with is refused at the set, and
// the store and its file keep what they held: the next launch still reads
// the window's geometry.
TEST(SettingsStore, AValueTheFileCouldNotBeReadBackWithIsNeverStored) {
  const struct {
    const char* why;
    std::string value;  // JSON text
    std::string error;  // after "the value of page "
  } cases[] = {
      {"100,000 arrays", nested(100000, "[", "]"), "is nested more than 511 levels deep; it was not stored"},
      {"100,000 objects", nested(100000, "{\"a\":", "}", "0"),
       "is nested more than 511 levels deep; it was not stored"},
      {"one level past the bound", nested(512, "[", "]"), "is nested more than 511 levels deep; it was not stored"},
      {"a text larger than the file may be", "\"" + std::string(16u << 20, 'x') + "\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempFolder dir;
    const auto file = dir.path() / "settings.json";
    std::atomic<int> writes{0};
    StoreOptions options;
    options.on_written = [&] { ++writes; };
    auto store = SettingsStore::open(file, options);
    ASSERT_TRUE(store.ok()) << store.error();
    ASSERT_TRUE((*store)->set("window_x", 10).ok());
    ASSERT_TRUE((*store)->set("page", "kept").ok());
    ASSERT_TRUE((*store)->save().ok());
    const std::string saved = test::read_text(file);
    const int writes_before = writes.load();

    const Status set = (*store)->set("page", json::parse(c.value));
    ASSERT_FALSE(set.ok());
    const std::string expected = c.error.empty() ? "the value of page would make settings file " + file.string() +
                                                       " larger than 16711680 bytes (its last 65536 bytes are kept "
                                                       "for the application's own settings); it was not stored"
                                                 : "the value of page " + c.error;
    EXPECT_EQ(set.error(), expected);
    EXPECT_EQ((*store)->get("page"), json("kept"));
    ASSERT_TRUE((*store)->save().ok());
    EXPECT_EQ(test::read_text(file), saved);
    // Reopened, the file still holds the window's geometry.
    store->reset();
    EXPECT_EQ(writes.load(), writes_before + 1) << "one write, of what the store held before";
    auto reopened = SettingsStore::open(file);
    ASSERT_TRUE(reopened.ok()) << reopened.error();
    EXPECT_EQ((*reopened)->get("window_x"), json(10));
  }
  // At the bound: the value's 511 levels under the file's object.
  TempFolder dir;
  const auto file = dir.path() / "settings.json";
  {
    auto store = SettingsStore::open(file);
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE((*store)->set("page", json::parse(nested(511, "[", "]"))).ok());
    ASSERT_TRUE((*store)->save().ok());
  }
  EXPECT_TRUE(SettingsStore::open(file).ok());
}

// Every way a value enters the store judges its depth there: what the file
// could not be read back with is refused, and the store keeps what it held.
TEST(SettingsStore, ContentsTooDeepToReadBackAreRefusedOnEveryPath) {
  const json deep = json::parse(nested(600, "[", "]"));
  const struct {
    const char* why;
    std::function<Status(SettingsStore&)> change;
    const char* error;
  } cases[] = {
      {"a page's set", [&](SettingsStore& s) { return s.set("page", deep); },
       "the value of page is nested more than 511 levels deep; it was not stored"},
      {"the application's own settings",
       [&](SettingsStore& s) {
         return s.set_own(json{{"page", deep}});
       },
       "the application's own settings are nested more than 512 levels deep; they were not stored"},
      {"the defaults of a load",
       [&](SettingsStore& s) {
         return s.fill_missing(json{{"page", deep}});
       },
       "the defaults are nested more than 512 levels deep; they were not stored"},
      {"a reset to defaults",
       [&](SettingsStore& s) {
         return s.reset_to(json{{"page", deep}});
       },
       "the defaults are nested more than 512 levels deep; they were not stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempFolder dir;
    const auto file = dir.path() / "settings.json";
    test::write_text(file, "{\"window_x\": 10}", 0600);
    auto store = SettingsStore::open(file);
    ASSERT_TRUE(store.ok()) << store.error();
    const Status changed = c.change(**store);
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error(), c.error);
    EXPECT_EQ((*store)->entries(), (json{{"window_x", 10}}));
  }
}

// The file's last bytes are the application's: a page's value, however it
// comes, may fill the file up to them and not a byte further, and the
// window's geometry still fits beside the fullest page's value. The file is
// measured as it is printed, escapes and nesting included.
TEST(SettingsStore, EveryPagePathLeavesTheReserveForTheApplicationsOwnSettings) {
  constexpr std::size_t page_limit = STORE_MAX_BYTES - STORE_RESERVE_BYTES;
  const std::string kept =
      " would make settings file {} larger than 16711680 bytes (its last 65536 bytes are kept "
      "for the application's own settings); ";
  // A value that prints with escapes, nesting and every kind of member.
  const auto mixed = [](const std::string& fill) {
    return json{{"list", {1, -2.5, true, nullptr, json::array(), json::object(), "tab\tquote\"\x01 \u00e9\u6f22"}},
                {"nested", {{"deeper", {{"fill", fill}}}}}};
  };
  const struct {
    const char* why;
    json before;
    std::function<Status(SettingsStore&, const std::string& fill)> change;
    // What the store holds once the change is taken (two keys, window_x 10).
    std::function<json(const std::string& fill)> after;
    std::string error;  // before the file's name
  } cases[] = {
      {"a set of a new key",
       {{"window_x", 10}},
       [](SettingsStore& s, const std::string& fill) { return s.set("page", fill); },
       [](const std::string& fill) {
         return json{{"page", fill}, {"window_x", 10}};
       },
       "the value of page"},
      {"a set of a nested value",
       {{"window_x", 10}},
       [&](SettingsStore& s, const std::string& fill) { return s.set("page \"\n", mixed(fill)); },
       [&](const std::string& fill) {
         return json{{"page \"\n", mixed(fill)}, {"window_x", 10}};
       },
       "the value of page \"\n"},
      {"the defaults of a load",
       {{"window_x", 10}},
       [](SettingsStore& s, const std::string& fill) {
         return s.fill_missing(json{{"page", fill}, {"window_x", 99}});
       },
       [](const std::string& fill) {
         return json{{"page", fill}, {"window_x", 10}};
       },
       "the defaults"},
      {"a reset to defaults",
       {{"other", "gone"}},
       [](SettingsStore& s, const std::string& fill) {
         return s.reset_to(json{{"page", fill}, {"window_x", 10}});
       },
       [](const std::string& fill) {
         return json{{"page", fill}, {"window_x", 10}};
       },
       "the defaults"},
  };
  const json geometry = {{"window_x", -1920}, {"window_y", 1080}, {"window_width", 1280}, {"window_height", 800}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempFolder dir;
    const auto file = dir.path() / "settings.json";
    test::write_text(file, c.before.dump(), 0600);
    // No write in the background: printing megabytes is slow under the
    // sanitizers, and the file is not what this test looks at.
    StoreOptions quiet;
    quiet.save_delay = std::chrono::hours(1);
    auto store = SettingsStore::open(file, quiet);
    ASSERT_TRUE(store.ok()) << store.error();
    // The fill that makes the file exactly the page's limit.
    const std::size_t fitting = page_limit - (c.after("").dump(2).size() + 1);

    const Status over = c.change(**store, std::string(fitting + 1, 'x'));
    ASSERT_FALSE(over.ok());
    const bool plural = c.error == "the defaults";
    std::string expected = c.error + kept + (plural ? "they were not stored" : "it was not stored");
    expected.replace(expected.find("{}"), 2, file.string());
    EXPECT_EQ(over.error(), expected);
    EXPECT_EQ((*store)->entries(), c.before);

    ASSERT_TRUE(c.change(**store, std::string(fitting, 'x')).ok()) << "a value up to the limit is taken";
    EXPECT_EQ((*store)->get("window_x"), json(10));
    EXPECT_EQ((*store)->length(), 2u);
    EXPECT_TRUE((*store)->set_own(geometry).ok());
    (*store)->clear();  // nor when it closes
  }
}

// Once the application's settings stand in the reserve, a page may still
// shrink what it stored or leave it as it is, but grow nothing; the
// application's own settings stop at the bound an open reads.
TEST(SettingsStore, InsideTheReserveOnlyChangesThatGrowTheFileAreRefused) {
  TempFolder dir;
  const auto file = dir.path() / "settings.json";
  StoreOptions quiet;  // nothing written: the measure is what is tested
  quiet.save_delay = std::chrono::hours(1);
  auto store = SettingsStore::open(file, quiet);
  ASSERT_TRUE(store.ok()) << store.error();
  SettingsStore& s = **store;
  const std::size_t full = STORE_MAX_BYTES - STORE_RESERVE_BYTES - (json{{"page", ""}}.dump(2).size() + 1);
  ASSERT_TRUE(s.set("page", std::string(full, 'x')).ok());
  ASSERT_TRUE(s.set_own(json{{"window_width", 1280}, {"window_height", 800}}).ok());

  EXPECT_FALSE(s.set("tiny", 1).ok());
  EXPECT_FALSE(s.fill_missing(json{{"tiny", 1}}).ok());
  EXPECT_TRUE(s.fill_missing(json{{"page", "default"}}).ok()) << "nothing missing, nothing grows";
  EXPECT_TRUE(s.set("page", std::string(full, 'y')).ok()) << "the same size";
  EXPECT_TRUE(s.set("page", std::string(full - 10, 'y')).ok()) << "smaller, though still inside the reserve";
  EXPECT_EQ(s.get("window_width"), json(1280));

  // What fills the reserve to one byte past the bound.
  const json own_full = {{"page", ""}, {"window_blob", ""}, {"window_height", 800}, {"window_width", 1280}};
  const std::size_t blob = STORE_MAX_BYTES + 1 - (full - 10) - (own_full.dump(2).size() + 1);
  const Status own = s.set_own(json{{"window_blob", std::string(blob, 'z')}});
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(own.error(), "the application's own settings would make settings file " + file.string() +
                             " larger than 16777216 bytes; they were not stored");
  EXPECT_TRUE(s.set_own(json{{"window_blob", std::string(blob - 1, 'z')}}).ok()) << "up to the bound";
  s.clear();  // nothing to write when the store closes
}

TEST(SettingsStore, AReloadOfACorruptFileKeepsWhatTheStoreHeld) {
  TempFolder dir;
  const auto file = dir.path() / "settings.json";
  auto store = SettingsStore::open(file);
  ASSERT_TRUE(store.ok()) << store.error();
  ASSERT_TRUE((*store)->set("window_x", 5).ok());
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
      ASSERT_TRUE((*store)->set("k", 1).ok());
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
