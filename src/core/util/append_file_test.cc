#include "core/util/append_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/util/files.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::read_text;
using test::Sandbox;
using test::write_text;

constexpr const char* kOther = "SECRET=x\n";

struct Paths {
  fs::path log;
  fs::path other;  // a file of someone else's in the same folder
  fs::path aside;
};

Paths make_paths(const Sandbox& sb) {
  const fs::path logs = sb.root() / "logs";
  fs::create_directories(logs);
  write_text(logs / ".env.dev", kOther);
  return {logs / "desktop.log", logs / ".env.dev", logs / "aside"};
}

std::string outcome(const Status& status) { return status.ok() ? "appended" : status.error(); }

// What stands at the name at the first append is taken only by the checks
// of open_regular_for_append; later, a file is taken only where it is the
// file held, one made at a free name, or the new file of a rotation.
TEST(AppendFile, TakesOnlyAFileOfItsOwn) {
  const std::string not_ours =
      "another file stands at the name of the file this process was writing, which was removed or replaced";
  const struct {
    const char* why;
    void (*before)(const Paths&);   // before the first append
    void (*between)(const Paths&);  // between the first append and the second
    std::string first;
    std::string second;
    const char* log;  // what the log's name leads to at the end
  } cases[] = {
      {"a free name: a file made there", [](const Paths&) {}, [](const Paths&) {}, "appended", "appended", "1\n2\n"},
      {"the file of an earlier run", [](const Paths& p) { write_text(p.log, "0\n"); }, [](const Paths&) {}, "appended",
       "appended", "0\n1\n2\n"},
      {"a second name of another file at first", [](const Paths& p) { fs::create_hard_link(p.other, p.log); },
       [](const Paths&) {}, "not a regular file (it is a hard link)", "not a regular file (it is a hard link)", kOther},
      {"another file renamed onto the name held", [](const Paths&) {},
       [](const Paths& p) { fs::rename(p.other, p.log); }, "appended", not_ours, kOther},
      {"a second name of another file put in place of the one held", [](const Paths&) {},
       [](const Paths& p) {
         fs::create_hard_link(p.other, p.aside);
         fs::rename(p.aside, p.log);
       },
       "appended", not_ours, kOther},
      {"the file held removed: a new one made", [](const Paths&) {}, [](const Paths& p) { fs::remove(p.log); },
       "appended", "appended", "2\n"},
      {"the file held renamed away and back, another file there between", [](const Paths&) {},
       [](const Paths& p) {
         fs::rename(p.log, p.aside);
         fs::rename(p.other, p.log);
         fs::rename(p.log, p.other);
         fs::rename(p.aside, p.log);
       },
       "appended", "appended", "1\n2\n"},
      // Another process of ours rotates: the file held becomes desktop.log.1
      // and that process makes a new desktop.log.
      {"rotated by another process", [](const Paths&) {},
       [](const Paths& p) {
         fs::rename(p.log, p.log.native() + ".1");
         write_text(p.log, "b\n");
       },
       "appended", "appended", "b\n2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Sandbox sb;
    const Paths p = make_paths(sb);
    c.before(p);
    AppendFile file(p.log, p.log.native() + ".1");
    EXPECT_EQ(outcome(file.append("1\n")), c.first);
    c.between(p);
    EXPECT_EQ(outcome(file.append("2\n")), c.second);
    EXPECT_EQ(read_text(p.log), c.log);
    // Where the other file's name is the log's now, it held only its own
    // bytes (just above).
    if (!fs::exists(p.other)) fs::rename(p.log, p.other);
    EXPECT_EQ(read_text(p.other), kOther);
  }
}

// Two processes of ours append to one log, `a` and `b`, each holding the
// file; `a` rotates it (renames it to the rotated name and says so) and the
// steps of both interleave as the cases give. Whoever makes the new file,
// the other takes it: no entry of either is refused until the log fills
// again. A file at the name that fails the checks is still refused.
TEST(AppendFile, AfterItsOwnRotationTakesTheNewFileAsAfterAnothers) {
  struct Two {
    Paths p;
    fs::path one;
    AppendFile a;
    AppendFile b;
  };
  const std::string hard_link = "not a regular file (it is a hard link)";
  const struct {
    const char* why;
    void (*between)(Two&);  // after a's rotation, before a's next append
    std::string a;          // the outcome of a's next append
    const char* log;        // what the log's name leads to at the end
  } cases[] = {
      {"the other appends between the rename and the new file: its file is taken",
       [](Two& t) { EXPECT_TRUE(t.b.append("b\n").ok()); }, "appended", "b\na\n"},
      {"both rotate at once, the file held pushed on to desktop.log.2",
       [](Two& t) {
         fs::rename(t.one, t.p.log.native() + ".2");
         t.b.rotated_away();
         EXPECT_TRUE(t.b.append("b\n").ok());
       },
       "appended", "b\na\n"},
      {"nothing between: a makes the new file", [](Two&) {}, "appended", "a\n"},
      {"a second name of another file at the name: refused", [](Two& t) { fs::create_hard_link(t.p.other, t.p.log); },
       hard_link, kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Sandbox sb;
    const Paths p = make_paths(sb);
    const fs::path one = p.log.native() + ".1";
    Two t{p, one, AppendFile(p.log, one), AppendFile(p.log, one)};
    ASSERT_TRUE(t.a.append("1\n").ok());
    ASSERT_TRUE(t.b.append("2\n").ok());
    fs::rename(p.log, one);
    t.a.rotated_away();
    c.between(t);
    EXPECT_EQ(outcome(t.a.append("a\n")), c.a);
    EXPECT_EQ(read_text(p.log), c.log);
    // The rotated entries stay whole wherever the rotations took them.
    EXPECT_EQ(read_text(fs::exists(one) ? one : fs::path(p.log.native() + ".2")), "1\n2\n");
    // And b goes on into the file a took or made, where a took one.
    if (c.a == "appended") {
      EXPECT_TRUE(t.b.append("c\n").ok());
      EXPECT_EQ(read_text(p.log), std::string(c.log) + "c\n");
    }
    EXPECT_EQ(read_text(p.other), kOther);
  }
}

// A child's output descriptor is the file held: what it writes after the
// log's name was given to another file still goes to ours.
TEST(AppendFile, ADuplicateWritesToTheFileHeld) {
  Sandbox sb;
  const Paths p = make_paths(sb);
  AppendFile file(p.log);
  std::string error;
  const UniqueFd child(file.duplicate(&error));
  ASSERT_GE(child.get(), 0) << error;
  fs::rename(p.log, p.aside);
  fs::rename(p.other, p.log);
  ASSERT_TRUE(write_all_fd(child.get(), "from the child\n").ok());
  EXPECT_EQ(read_text(p.aside), "from the child\n");
  EXPECT_EQ(read_text(p.log), kOther);
  EXPECT_LT(file.duplicate(&error), 0);  // the file at the name is not ours
}

// One way of giving the log's name to another file and taking it back, as a
// process with write access to the folder may do over and over.
struct Swap {
  const char* why;
  void (*in)(const Paths&);
  void (*out)(const Paths&);
};

const Swap kSwaps[] = {
    {"the other file's only name renamed onto the log's and back",
     [](const Paths& p) { ::rename(p.other.c_str(), p.log.c_str()); },
     [](const Paths& p) { ::rename(p.log.c_str(), p.other.c_str()); }},
    {"a second name of the other file put in place of the log's and removed",
     [](const Paths& p) {
       ::link(p.other.c_str(), p.aside.c_str());
       ::rename(p.aside.c_str(), p.log.c_str());
     },
     [](const Paths& p) { ::unlink(p.log.c_str()); }},
    {"the log renamed aside, the other file's name given to it, and both back",
     [](const Paths& p) {
       ::rename(p.log.c_str(), p.aside.c_str());
       ::rename(p.other.c_str(), p.log.c_str());
     },
     [](const Paths& p) {
       ::rename(p.log.c_str(), p.other.c_str());
       ::rename(p.aside.c_str(), p.log.c_str());
     }},
};

// Appends `count` lines through `append` while another thread swaps names
// as `swap` does; the other file's bytes, and how many appends succeeded.
template <typename Append>
std::pair<std::string, int> race(const Paths& p, const Swap& swap, int count, Append append) {
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done.load()) {
      swap.in(p);
      swap.out(p);
    }
  });
  int appended = 0;
  for (int i = 0; i < count; ++i) appended += append() ? 1 : 0;
  done = true;
  swapper.join();
  return {read_text(p.other), appended};
}

// With names swapped in and out of the log's path while it is appended to,
// no byte reaches the other file, whatever the timing: every append goes
// through the descriptor of the file held, taken only as above.
TEST(AppendFile, NoAppendReachesAFileSwappedOntoItsName) {
  constexpr int kAppends = 20000;
  for (const Swap& swap : kSwaps) {
    SCOPED_TRACE(swap.why);
    Sandbox sb;
    const Paths p = make_paths(sb);
    AppendFile file(p.log, p.log.native() + ".1");
    ASSERT_TRUE(file.append("first\n").ok());  // the file is ours before the race
    const auto [other, appended] = race(p, swap, kAppends, [&] { return file.append("line\n").ok(); });
    EXPECT_EQ(other, kOther) << appended << " of " << kAppends << " appends succeeded";
  }
}

}  // namespace
}  // namespace qz
