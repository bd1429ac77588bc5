/*
 * Exercises the token functions on real files, each case in a fresh Sandbox. Writes are judged by
 * the bytes, mode and file names they leave in the state folder; reads are judged through
 * verify_update_token, which is handed a written-out request head and answers with a Status whose
 * text is compared. Most cases are table rows, where an empty expected text means that the request
 * is accepted. Cases about killed writers fork a child that kills itself from inside the atomic
 * write, so that the test process survives to look at what is left.
 */
#include "core/updater/listener_token.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/util/files.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using test::Sandbox;

TEST(ListenerToken, WrittenAsFortyNineOwnerOnlyBytesThroughARename) {
  Sandbox sandbox;
  const fs::path target = update_listener_token_path(sandbox.data_dir());
  // A link at the target is replaced by the file, never written through.
  const fs::path elsewhere = sandbox.root() / "elsewhere";
  test::write_text(elsewhere, "keep");
  fs::create_directories(target.parent_path());
  fs::create_symlink(elsewhere, target);

  const std::string token = generate_listener_token();
  ASSERT_TRUE(write_update_listener_token(target, token).ok());

  const std::string bytes = test::read_text(target);
  // The 49 bytes are 48 token characters and one line feed; FullMatch anchors both ends, so a
  // second line feed or a leading blank fails too.
  EXPECT_TRUE(RE2::FullMatch(bytes, "[A-Za-z0-9]{48}\n")) << bytes;
  EXPECT_EQ(bytes, token + "\n");
  EXPECT_FALSE(fs::is_symlink(target));
  // The mask keeps the set-id and sticky bits beside the permission bits, so the mode must be
  // exactly 0600.
  EXPECT_EQ(test::mode_of(target) & 07777, 0600u);
  EXPECT_EQ(test::read_text(elsewhere), "keep");
  // Nothing of the temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(target.parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"update-listener.token"});
}

// Bare names of everything directly in the folder, links and subfolders included. Directory
// iteration has no set order, so the names are sorted, and whoever compares against them must sort
// the expected list as well.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// What killed token writers left is removed by the next write: temporaries
// of ours whose writer is gone (a live writer's, which holds its lock, is
// kept), and the unlocked ones of earlier versions; nothing else.
TEST(ListenerToken, AWriteRemovesWhatKilledWritersLeft) {
  Sandbox sandbox;
  const fs::path target = update_listener_token_path(sandbox.data_dir());
  const fs::path state = target.parent_path();
  fs::create_directories(state);
  const std::string old_token(48, 'Q');
  // The first row has the unlocked prefix and six alphabet characters, so it goes. "Ab3xYz7" fails
  // the length test with seven, and "Ab-xYz" has a character outside the alphabet. Link01 and
  // Dir001 pass the name test and are kept only because the entry itself is no regular file.
  const struct {
    const char* name;
    const char* kind;  // "file", "locked", "link", "folder"
    bool kept;
  } rows[] = {
      {".update-listener.token.Ab3xYz", "file", false},
      {".qz-tmp-update-listener.token.k3Jd9aPq", "file", false},
      {".qz-tmp-update-listener.token.live0001", "locked", true},
      {".update-listener.token.Ab3xYz7", "file", true},
      {".update-listener.token.Ab-xYz", "file", true},
      {".update-listener.token.Link01", "link", true},
      {".update-listener.token.Dir001", "folder", true},
      {"notes.txt", "file", true},
  };
  std::vector<int> held;
  // The write under test creates this one itself, so it is expected whatever the rows add.
  std::vector<std::string> want = {"update-listener.token"};
  for (const auto& row : rows) {
    const fs::path p = state / row.name;
    const std::string kind = row.kind;
    if (kind == "link") {
      // Nothing is created at the link's destination: the clean-up must judge the link itself,
      // without following it.
      fs::create_symlink(sandbox.root() / "x", p);
    } else if (kind == "folder") {
      fs::create_directories(p);
    } else {
      test::write_text(p, old_token + "\n");
      fs::permissions(p, fs::perms(0600));
    }
    if (kind == "locked") {
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      // An flock lock belongs to the open file description, not to the process. A second open of
      // the same file therefore conflicts with this one even inside this process, which lets the
      // test play the live writer.
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
      held.push_back(fd);
    }
    if (row.kept) want.push_back(row.name);
  }
  std::sort(want.begin(), want.end());

  ASSERT_TRUE(write_update_listener_token(target, generate_listener_token()).ok());
  EXPECT_EQ(names_in(state), want);
  // Closing gives up the locks, so it has to come after the write and the comparison of names.
  for (const int fd : held) ::close(fd);
}

// A writer killed before its temporary file is named leaves nothing; one
// killed after leaves a temporary that the next write removes.
TEST(ListenerToken, AKilledWriterLeavesNoTokenBehind) {
  // Each row names the step at which the child dies and how many names it then leaves beside the
  // target.
  const struct {
    const char* why;
    AtomicWriteHook kill_at;
    std::size_t left_by_kill;
  } rows[] = {
      {"killed with the token written",
       [](AtomicWriteStep step, const fs::path&) {
         // At this step the token is in a file that has no name yet, so the kernel frees it
         // together with the dead process's descriptor.
         if (step == AtomicWriteStep::written) ::raise(SIGKILL);
       },
       0},
      {"killed with the temporary named",
       [](AtomicWriteStep step, const fs::path&) {
         // Here the temporary has its name but the rename has not happened: the folder holds one
         // name more, and the target still has its old content.
         if (step == AtomicWriteStep::named) ::raise(SIGKILL);
       },
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    Sandbox sandbox;
    const fs::path target = update_listener_token_path(sandbox.data_dir());
    // The three writes use different letters, so the content of the target tells which of them
    // took effect: A before the kill, B in the child, C afterwards.
    ASSERT_TRUE(write_update_listener_token(target, std::string(48, 'A')).ok());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The hook is set after the fork and so exists in the child alone; the parent's last write
      // runs without it. Should the hook not fire, the child leaves by _exit, which skips the test
      // framework's own exit work, and the check for SIGKILL below fails.
      set_atomic_write_hook_for_testing(row.kill_at);
      (void)write_update_listener_token(target, std::string(48, 'B'));
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(test::read_text(target), std::string(48, 'A') + "\n");
    // The target counts as one: 1 + 0 names after the first kill, 1 + 1 after the second.
    EXPECT_EQ(names_in(target.parent_path()).size(), 1 + row.left_by_kill);

    ASSERT_TRUE(write_update_listener_token(target, std::string(48, 'C')).ok());
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"update-listener.token"});
  }
}

TEST(ListenerToken, TokensDrawEveryCharacterOfTheAlphabetAndNothingElse) {
  std::string seen;
  for (int i = 0; i < 200; ++i) {
    const std::string token = generate_listener_token();
    ASSERT_TRUE(RE2::FullMatch(token, "[A-Za-z0-9]{48}")) << token;
    // With 62 equally likely characters, 9,600 draws give about 155 of each, so a missing one
    // points to the drawing and not to chance.
    seen += token;
  }
  // 9,600 draws: a character the draw never reaches (an off-by-one at
  // either end of the alphabet) would be missing.
  for (const char c : std::string_view("AZaz09")) EXPECT_NE(seen.find(c), std::string::npos) << c;
}

TEST(ListenerToken, WriteFailuresSayWhatFailed) {
  Sandbox sandbox;
  // A file where the state folder belongs.
  test::write_text(sandbox.data_dir() / "state", "not a folder");
  const Status blocked = write_update_listener_token(update_listener_token_path(sandbox.data_dir()), "t");
  ASSERT_FALSE(blocked.ok());
  // Only the prefix is compared, because the rest is the system's own error text.
  EXPECT_TRUE(blocked.error().starts_with("Failed to create state dir: ")) << blocked.error();
  // A bare file name has an empty parent path. It is refused before anything is created, so this
  // call leaves no file in the working directory.
  EXPECT_EQ(write_update_listener_token("update-listener.token", "t").error(),
            "update listener token path has no folder");
}

// What a token file in each state makes of a request carrying a token.
TEST(ListenerToken, FileStatesAnswerTheirRefusals) {
  const std::string token(48, 'A');
  // The request carries the right token in every row, so the verdict depends on the state of the
  // file alone.
  const std::string request = "GET /health HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  struct Row {
    const char* why;
    // Called with the token path once its folder exists; it may leave the path empty, as the
    // "missing" row does.
    std::function<void(const fs::path& file)> make;
    std::string expected;  // "" accepted; a trailing "*" matches any rest
  };
  // The FIFO row has no writer, so a blocking open would hang the test; opened without blocking,
  // it is refused as no regular file. A folder can be opened for reading as well and is refused by
  // the same check.
  const std::vector<Row> rows = {
      {"regular 0600 file", [&](const fs::path& f) { test::write_text(f, token + "\n"); }, ""},
      {"CR LF and blanks around it", [&](const fs::path& f) { test::write_text(f, "  " + token + "\r\n"); }, ""},
      {"missing", [](const fs::path&) {}, "Failed to read update listener token: No such file or directory*"},
      {"group may read",
       [&](const fs::path& f) {
         test::write_text(f, token);
         // 0640 & 0077 leaves 0040: one group bit is enough for a refusal, although the token in
         // the file is right.
         fs::permissions(f, fs::perms(0640));
       },
       "update listener token is not private to this user"},
      {"others may write",
       [&](const fs::path& f) {
         test::write_text(f, token);
         // 0602 & 0077 leaves 0002, so a write bit without any read bit is refused as well.
         fs::permissions(f, fs::perms(0602));
       },
       "update listener token is not private to this user"},
      {"another owner",
       [&](const fs::path& f) {
         test::write_text(f, token);
         fs::permissions(f, fs::perms(0600));
         // Giving a file to another user takes privilege on Linux, so this row needs a privileged
         // test run. The group stays as it is (-1), and the mode is already 0600, which leaves the
         // owner as the only reason to refuse.
         ASSERT_EQ(::chown(f.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
       },
       "update listener token is not private to this user"},
      {"symbolic link to a private file",
       [&](const fs::path& f) {
         // The file behind the link is private and holds the right token, so the refusal can only
         // come from opening without following links.
         test::write_text(f.parent_path() / "real", token);
         fs::permissions(f.parent_path() / "real", fs::perms(0600));
         fs::create_symlink("real", f);
       },
       "Failed to read update listener token: Too many levels of symbolic links*"},
      {"FIFO (answered at once)", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       "update listener token is not private to this user"},
      {"folder", [](const fs::path& f) { fs::create_directories(f); },
       "update listener token is not private to this user"},
      {"empty", [](const fs::path& f) { test::write_text(f, "\n"); }, "update listener token is empty"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    Sandbox sandbox;
    const fs::path file = update_listener_token_path(sandbox.data_dir());
    fs::create_directories(file.parent_path());
    row.make(file);
    // Files are made private here so that the mode given by the umask does not decide the verdict.
    // Rows that expect the "private" refusal keep the mode they set, and symlink_status keeps a
    // link from counting as the regular file behind it.
    if (fs::is_regular_file(fs::symlink_status(file)) && row.expected.find("private") == std::string::npos) {
      fs::permissions(file, fs::perms(0600));
    }
    const Status verdict = verify_update_token(request, sandbox.data_dir());
    if (row.expected.empty()) {
      EXPECT_TRUE(verdict.ok()) << verdict.error();
    } else if (row.expected.ends_with('*')) {
      ASSERT_FALSE(verdict.ok());
      // The prefix is the expected text without its trailing "*".
      EXPECT_TRUE(verdict.error().starts_with(row.expected.substr(0, row.expected.size() - 1))) << verdict.error();
    } else {
      ASSERT_FALSE(verdict.ok());
      EXPECT_EQ(verdict.error(), row.expected);
    }
  }
}

// The header forms a request may carry its token in.
TEST(ListenerToken, FirstCandidateInTheHeadDecides) {
  Sandbox sandbox;
  const std::string token = "Tok3nTok3nTok3nTok3nTok3nTok3nTok3nTok3nTok3nTok";
  ASSERT_TRUE(write_update_listener_token(update_listener_token_path(sandbox.data_dir()), token).ok());
  // As long as the real token, so it is refused by the comparison of bytes and not by the one of
  // lengths.
  const std::string wrong = "Wr0ngWr0ngWr0ngWr0ngWr0ngWr0ngWr0ngWr0ngWr0ngWr0";
  const std::string line = "GET /health HTTP/1.1\r\n";
  struct Row {
    std::string head;
    std::string expected;  // "" accepted
  };
  // A Basic authorization is passed over and the next header is read, but a wrong token ends the
  // search even when a right one follows. Only the two listed spellings of each header count, with
  // the colon directly after the name, and a blank line ends the head. "Bearer" alone is trimmed
  // to a word without its space, so it yields no candidate.
  const std::vector<Row> rows = {
      {line + "Authorization: Bearer " + token + "\r\n\r\n", ""},
      {line + "authorization: bearer " + token + "\r\n\r\n", ""},
      {line + "X-Quorvel-Hub-Update-Token: " + token + "\r\n\r\n", ""},
      {line + "x-quorvel-hub-update-token:" + token + "\r\n\r\n", ""},
      {line + "Authorization:   Bearer    " + token + "   \r\n\r\n", ""},
      {line + "AUTHORIZATION: Bearer " + token + "\r\n\r\n", "missing update listener token"},
      {line + "Authorization : Bearer " + token + "\r\n\r\n", "missing update listener token"},
      {line + "Authorization: Basic " + token + "\r\nX-Quorvel-Hub-Update-Token: " + token + "\r\n\r\n", ""},
      {line + "X-Quorvel-Hub-Update-Token: " + wrong + "\r\nAuthorization: Bearer " + token + "\r\n\r\n",
       "invalid update listener token"},
      {line + "\r\nAuthorization: Bearer " + token + "\r\n\r\n", "missing update listener token"},
      {line + "Authorization: Bearer " + token.substr(1) + "\r\n\r\n", "invalid update listener token"},
      {line + "Authorization: Bearer " + token + "x\r\n\r\n", "invalid update listener token"},
      {line + "Authorization: Bearer\r\n\r\n", "missing update listener token"},
      // A bare LF ends lines as well as CR LF.
      {"GET /health\nX-Quorvel-Hub-Update-Token: " + token + "\n\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.head);
    const Status verdict = verify_update_token(row.head, sandbox.data_dir());
    EXPECT_EQ(verdict.ok() ? "" : verdict.error(), row.expected);
  }
}

}  // namespace
}  // namespace qz
