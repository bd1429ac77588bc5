/*
 * Checks saving against a real file system: which name a save gets, that the bytes arrive
 * unchanged, and what is left behind when it fails. Each test works in a Sandbox whose home folder
 * takes the place of the user's, so files land in that home's Downloads folder. Where one
 * comparison is enough, a test goes through save(), which folds the result into one string: a bare
 * file name, or the message after "error: ". The last test goes through dispatch_command instead,
 * so the decoding of the JSON arguments is covered as well.
 */
#include "core/commands/save_download.h"

#include <unistd.h>

#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/commands/dispatch.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::read_text;
using test::Sandbox;
using test::write_text;

// Saves into a fresh Downloads folder; the saved file's name, or the error.
// The answered path must be the file that holds the bytes.
std::string save(const std::string& name, const std::string& bytes = "x") {
  Result<std::string> saved = save_download_blocking(name, bytes);
  if (!saved.ok()) return "error: " + saved.error();
  // A wrong path or wrong bytes come back as a sentence no test expects as a name, so each caller
  // checks them without asserting anything more.
  if (!fs::is_regular_file(saved.value()) || read_text(saved.value()) != bytes) {
    return "the answered path does not hold the bytes: " + saved.value();
  }
  return fs::path(saved.value()).filename().string();
}

TEST(SaveDownload, NamesTheFileAndItsFirstNumberedForm) {
  using namespace std::string_literals;
  // Two rows traced: ". .profile" loses its first dot, then the space, leaving ".profile"; its
  // only dot is at position 0, so the whole name is the stem and the number goes last. "x. ."
  // loses its last dot, then the space, leaving "x."; the extension is empty, so the numbered form
  // is "x-1" without a dot.
  const struct {
    std::string proposed;
    std::string saved;
    std::string taken;
  } cases[] = {
      {"  report.pdf\t ", "report.pdf", "report-1.pdf"},
      {"a/b:c?.txt", "a_b_c_.txt", "a_b_c_-1.txt"},
      {"a\\b\"*<>|", "a_b_____", "a_b_____-1"},
      {"../x.txt", "_x.txt", "_x-1.txt"},
      {"my report.pdf", "my report.pdf", "my report-1.pdf"},
      {"...notes...", "notes", "notes-1"},
      {"archive.tar.gz", "archive.tar.gz", "archive.tar-1.gz"},
      {"README", "README", "README-1"},
      {"", "download.bin", "download-1.bin"},
      {" \u3000\n", "download.bin", "download-1.bin"},
      {"...", "download.bin", "download-1.bin"},
      {". .profile", ".profile", ".profile-1"},
      {"x. .", "x.", "x-1"},
      {"R\u00e9sum\u00e9.pdf", "R\u00e9sum\u00e9.pdf", "R\u00e9sum\u00e9-1.pdf"},
      {"tab\there", "tab\there", "tab\there-1"},
      // A file name ends at NUL: kept, the bytes would land under "a".
      {"a\0b.txt"s, "a_b.txt", "a_b-1.txt"},
      {"\0.txt\0"s, "_.txt_", "_-1.txt_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proposed);
    // A new sandbox for each row: three rows clean to "download.bin", and in a shared folder the
    // later ones would get higher numbers than the table says.
    Sandbox sandbox;
    EXPECT_EQ(save(c.proposed), c.saved);
    EXPECT_EQ(save(c.proposed), c.taken);
    // The third save ties the public helpers to the real loop: with numbers 0 and 1 taken, it must
    // land on candidate 2.
    EXPECT_EQ(save(c.proposed), download_candidate(clean_download_name(c.proposed), 2));
  }
}

// ". .. ." loses a dot at each end and then its spaces, leaving "..". Opening that as a new file
// finds a folder, which counts as taken, and the numbered forms use the stem "download". " . " is
// trimmed to a single dot, which is stripped too, so it gets the plain default name.
TEST(SaveDownload, DotNamesOfTheFolderAndItsParentAreAlwaysTaken) {
  Sandbox sandbox;
  EXPECT_EQ(save(". .. ."), "download-1");
  EXPECT_EQ(save(". .. ."), "download-2");
  EXPECT_EQ(save(" . "), "download.bin");
}

TEST(SaveDownload, WritesTheExactBytesIntoANewDownloadsFolder) {
  Sandbox sandbox;
  // The length is given because the text starts with NUL: without it the string would be built
  // empty.
  const std::string bytes("\0\xff\n\r", 4);
  Result<std::string> saved = save_download_blocking("data.bin", bytes);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved.value(), (sandbox.home() / "Downloads" / "data.bin").string());
  EXPECT_EQ(read_text(saved.value()), bytes);

  // Empty contents still have to leave a file of size 0, not an error or a missing file.
  saved = save_download_blocking("empty", "");
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_TRUE(fs::is_regular_file(saved.value()));
  EXPECT_EQ(fs::file_size(saved.value()), 0u);
}

TEST(SaveDownload, NeverOpensWhatStandsAtAName) {
  Sandbox sandbox;
  const fs::path folder = sandbox.home() / "Downloads";
  const fs::path outside = sandbox.root() / "outside.txt";
  write_text(folder / "a.txt", "old");
  fs::create_directories(folder / "d.txt");
  // If the create followed this link, the bytes would land in outside.txt, beyond the folder; the
  // check that it still doesn't exist catches that.
  fs::create_symlink(outside, folder / "l.txt");  // dangling
  fs::create_symlink(folder / "a.txt", folder / "m.txt");

  EXPECT_EQ(save("a.txt", "new"), "a-1.txt");
  EXPECT_EQ(save("d.txt", "new"), "d-1.txt");
  EXPECT_EQ(save("l.txt", "new"), "l-1.txt");
  EXPECT_EQ(save("m.txt", "new"), "m-1.txt");
  // Covers two ways to lose the old text: writing to a.txt directly, and writing through the link
  // m.txt that points to it.
  EXPECT_EQ(read_text(folder / "a.txt"), "old");
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_TRUE(fs::is_directory(folder / "d.txt"));
}

TEST(SaveDownload, AllNamesTakenCreatesNothing) {
  Sandbox sandbox;
  const fs::path folder = sandbox.home() / "Downloads";
  fs::create_directories(folder);
  // Takes numbers 0 to 9999, the full range the save tries, which makes 10000 entries.
  for (unsigned n = 0; n <= 9999; ++n) write_text(folder / download_candidate("f.txt", n), "");
  EXPECT_EQ(save("f.txt"), "error: Failed to allocate a unique download filename");
  // Still 10000 afterwards: the failed save added no file under some other name.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 10000);
}

TEST(SaveDownload, FailuresNameThePathAndTheSystemError) {
  Sandbox sandbox;
  // 300 bytes is over the usual Linux limit of 255 for one name. That error isn't "taken", so the
  // save stops at once and reports the unnumbered path instead of trying longer names.
  EXPECT_EQ(save(std::string(300, 'n')), "error: Failed to write download " +
                                             (sandbox.home() / "Downloads" / std::string(300, 'n')).string() +
                                             ": File name too long (os error 36)");

  // The folder is made before the name is looked at, even when the save fails.
  EXPECT_TRUE(fs::is_directory(sandbox.home() / "Downloads"));

  // The folder made by the save above has to go first, so that a plain file can stand at its path
  // and make creating the folder fail.
  fs::remove_all(sandbox.home() / "Downloads");
  write_text(sandbox.home() / "Downloads", "a file, not a folder");
  // rfind with position 0 looks for a match at the very start, so the result 0 means "begins
  // with"; the system's own wording after the colon is left open.
  EXPECT_EQ(save("x.txt").rfind(
                "error: Failed to create download directory " + (sandbox.home() / "Downloads").string() + ": ", 0),
            0u);
}

TEST(SaveDownload, ConcurrentSavesOfOneNameEachGetTheirOwnFile) {
  Sandbox sandbox;
  // Declared after the sandbox, so destroyed before it: futures from std::async wait for their
  // thread, and no save is still running when the sandbox goes, even if an assertion ends the test
  // early.
  std::vector<std::future<Result<std::string>>> saves;
  for (int i = 0; i < 50; ++i) {
    // The async policy matters: a deferred call would run inside get(), one after another, and the
    // saves would never compete for a name.
    saves.push_back(
        std::async(std::launch::async, [i] { return save_download_blocking("same.txt", std::to_string(i)); }));
  }
  std::set<std::string> paths;
  for (int i = 0; i < 50; ++i) {
    Result<std::string> saved = saves[i].get();
    ASSERT_TRUE(saved.ok()) << saved.error();
    // Each save wrote its own index, so a path given to two saves, or bytes mixed between files,
    // shows up here or in the count of distinct paths.
    EXPECT_EQ(read_text(saved.value()), std::to_string(i)) << saved.value();
    paths.insert(saved.value());
  }
  EXPECT_EQ(paths.size(), 50u);
}

// The command through the dispatcher: the bytes of the call's JSON array,
// and nothing at all when an argument is refused.
TEST(SaveDownload, CommandSavesTheBytesOrLeavesNothing) {
  // Numbers must be whole and from 0 to 255, and 1.0 is refused although its value is whole. Of
  // repeated top-level keys the last one counts, so an array followed by "x" is refused and the
  // reverse is saved; a "contents" inside another object has no say.
  const struct {
    const char* args;
    bool ok;
    const char* bytes;  // the saved file's bytes, as decimals
  } cases[] = {
      {R"({"filename":"r.bin","contents":[0,255]})", true, "0 255"},
      {R"({"filename":"r.bin","contents":[]})", true, ""},
      {R"({"filename":"r.bin","contents":[256]})", false, nullptr},
      {R"({"filename":"r.bin","contents":[-1]})", false, nullptr},
      {R"({"filename":"r.bin","contents":[1.5]})", false, nullptr},
      {R"({"filename":"r.bin","contents":[1.0]})", false, nullptr},
      {R"({"filename":"r.bin","contents":[true]})", false, nullptr},
      {R"({"filename":"r.bin","contents":true})", false, nullptr},
      {R"({"contents":[1.5]})", false, nullptr},
      // The array is decoded while it is read: nesting, order and repeated
      // keys count as in the whole text.
      {R"({"contents":[1,[2]],"filename":"r.bin"})", false, nullptr},
      {R"({"filename":"r.bin","contents":[1,{}]})", false, nullptr},
      {R"({"filename":"r.bin","contents":[7,null]})", false, nullptr},
      {R"({"filename":"r.bin","contents":[1],"contents":"x"})", false, nullptr},
      {R"({"filename":"r.bin","contents":"x","contents":[9]})", true, "9"},
      {R"({"filename":"r.bin","contents":[1],"contents":[2,3]})", true, "2 3"},
      {R"({"filename":"r.bin","x":{"contents":"y"},"contents":[4]})", true, "4"},
      {R"({"filename":"r.bin","x":{"contents":[300]},"contents":[5]})", true, "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Sandbox sandbox;
    // Works whichever thread answers: get() blocks until the callback has run. A second answer
    // would make set_value throw, and a missing one would leave the test waiting.
    std::promise<std::pair<bool, std::string>> answer;
    dispatch_command({"save_download_command", c.args, "", [&](bool ok, std::string text) {
                        answer.set_value({ok, std::move(text)});
                      }});
    const auto [ok, text] = answer.get_future().get();
    const fs::path saved = sandbox.home() / "Downloads" / "r.bin";
    ASSERT_EQ(ok, c.ok) << text;
    if (!c.ok) {
      // The refusal names the key the frame took first.
      EXPECT_NE(text.find(std::string(c.args).find("filename") == std::string::npos ? "filename" : "contents"),
                std::string::npos)
          << text;
      EXPECT_FALSE(fs::exists(saved));
      continue;
    }
    // The answer is JSON, so the path arrives in quotes.
    EXPECT_EQ(text, "\"" + saved.string() + "\"");
    std::string got;
    // Read as unsigned char so that byte 255 prints as "255"; a signed char would give "-1".
    for (unsigned char b : read_text(saved)) got += (got.empty() ? "" : " ") + std::to_string(b);
    EXPECT_EQ(got, c.bytes);
  }
}

}  // namespace
}  // namespace qz
