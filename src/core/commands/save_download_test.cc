#include "core/commands/save_download.h"

#include <unistd.h>

#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::read_text;
using test::Sandbox;
using test::write_text;

// Saves into a fresh Downloads folder; the saved file's name, or the error.
std::string save(const std::string& name, const std::string& bytes = "x") {
  Result<std::string> saved = save_download_blocking(name, bytes);
  if (!saved.ok()) return "error: " + saved.error();
  return fs::path(saved.value()).filename().string();
}

TEST(SaveDownload, NamesTheFileAndItsFirstNumberedForm) {
  const struct {
    const char* proposed;
    const char* saved;
    const char* taken;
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proposed);
    Sandbox sandbox;
    EXPECT_EQ(save(c.proposed), c.saved);
    EXPECT_EQ(save(c.proposed), c.taken);
    EXPECT_EQ(save(c.proposed), download_candidate(clean_download_name(c.proposed), 2));
  }
}

TEST(SaveDownload, DotNamesOfTheFolderAndItsParentAreAlwaysTaken) {
  Sandbox sandbox;
  EXPECT_EQ(save(". .. ."), "download-1");
  EXPECT_EQ(save(". .. ."), "download-2");
  EXPECT_EQ(save(" . "), "download.bin");
}

TEST(SaveDownload, WritesTheExactBytesIntoANewDownloadsFolder) {
  Sandbox sandbox;
  const std::string bytes("\0\xff\n\r", 4);
  Result<std::string> saved = save_download_blocking("data.bin", bytes);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved.value(), (sandbox.home() / "Downloads" / "data.bin").string());
  EXPECT_EQ(read_text(saved.value()), bytes);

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
  fs::create_symlink(outside, folder / "l.txt");  // dangling
  fs::create_symlink(folder / "a.txt", folder / "m.txt");

  EXPECT_EQ(save("a.txt", "new"), "a-1.txt");
  EXPECT_EQ(save("d.txt", "new"), "d-1.txt");
  EXPECT_EQ(save("l.txt", "new"), "l-1.txt");
  EXPECT_EQ(save("m.txt", "new"), "m-1.txt");
  EXPECT_EQ(read_text(folder / "a.txt"), "old");
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_TRUE(fs::is_directory(folder / "d.txt"));
}

TEST(SaveDownload, AllNamesTakenCreatesNothing) {
  Sandbox sandbox;
  const fs::path folder = sandbox.home() / "Downloads";
  fs::create_directories(folder);
  for (unsigned n = 0; n <= 9999; ++n) write_text(folder / download_candidate("f.txt", n), "");
  EXPECT_EQ(save("f.txt"), "error: Failed to allocate a unique download filename");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 10000);
}

TEST(SaveDownload, FailuresNameThePathAndTheSystemError) {
  Sandbox sandbox;
  EXPECT_EQ(save(std::string(300, 'n')), "error: Failed to write download " +
                                             (sandbox.home() / "Downloads" / std::string(300, 'n')).string() +
                                             ": File name too long (os error 36)");

  // The folder is made before the name is looked at, even when the save fails.
  EXPECT_TRUE(fs::is_directory(sandbox.home() / "Downloads"));

  fs::remove_all(sandbox.home() / "Downloads");
  write_text(sandbox.home() / "Downloads", "a file, not a folder");
  EXPECT_EQ(save("x.txt").rfind(
                "error: Failed to create download directory " + (sandbox.home() / "Downloads").string() + ": ", 0),
            0u);
}

TEST(SaveDownload, ConcurrentSavesOfOneNameEachGetTheirOwnFile) {
  Sandbox sandbox;
  std::vector<std::future<Result<std::string>>> saves;
  for (int i = 0; i < 50; ++i) {
    saves.push_back(
        std::async(std::launch::async, [i] { return save_download_blocking("same.txt", std::to_string(i)); }));
  }
  std::set<std::string> paths;
  for (int i = 0; i < 50; ++i) {
    Result<std::string> saved = saves[i].get();
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(read_text(saved.value()), std::to_string(i)) << saved.value();
    paths.insert(saved.value());
  }
  EXPECT_EQ(paths.size(), 50u);
}

TEST(SaveDownload, TakesItsArguments) {
  const struct {
    const char* args;
    const char* want;  // the bytes as decimals, or the error
  } cases[] = {
      {R"({"filename":"a","contents":[0,255]})", "0 255"},
      {R"({"filename":"","contents":[]})", ""},
      {R"({"filename":"a","contents":[256]})",
       "save_download_command: argument `contents`: 256 is out of the byte range 0 to 255"},
      {R"({"filename":"a","contents":[-1]})",
       "save_download_command: argument `contents`: -1 is out of the byte range 0 to 255"},
      {R"({"filename":"a","contents":[1.5]})",
       "save_download_command: argument `contents`: a byte (an integer from 0 to 255) was expected"},
      {R"({"filename":"a","contents":[1.0]})",
       "save_download_command: argument `contents`: a byte (an integer from 0 to 255) was expected"},
      {R"({"filename":"a","contents":[1e0]})",
       "save_download_command: argument `contents`: a byte (an integer from 0 to 255) was expected"},
      {R"({"filename":"a","contents":[true]})",
       "save_download_command: argument `contents`: a byte (an integer from 0 to 255) was expected"},
      {R"({"filename":"a","contents":[null]})",
       "save_download_command: argument `contents`: a byte (an integer from 0 to 255) was expected"},
      {R"({"filename":"a","contents":["1"]})",
       "save_download_command: argument `contents`: a byte (an integer from 0 to 255) was expected"},
      {R"({"filename":"a","contents":true})", "save_download_command: argument `contents`: a sequence was expected"},
      {R"({"filename":"a","contents":"ab"})", "save_download_command: argument `contents`: a sequence was expected"},
      {R"({"filename":"a"})", "save_download_command: argument `contents`: the key is missing"},
      {R"({"contents":[1.5]})", "save_download_command: argument `filename`: the key is missing"},
      {R"({"filename":null,"contents":[]})", "save_download_command: argument `filename`: a string was expected"},
      {R"([1,2])", "save_download_command: argument `filename`: an object of named arguments was expected"},
      {"\x01\x02", "save_download_command: argument `filename`: an object of named arguments was expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Result<DownloadArgs> args = take_download_args(c.args);
    std::string got;
    if (args.ok()) {
      for (unsigned char b : args.value().contents) got += (got.empty() ? "" : " ") + std::to_string(b);
    } else {
      got = args.error();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(SaveDownload, CommandAnswersThePathOrLeavesNothing) {
  Sandbox sandbox;
  std::promise<std::pair<bool, std::string>> answer;
  save_download_command(R"({"filename":"r.txt","contents":[104,105]})", [&](bool ok, std::string text) {
    answer.set_value({ok, text});
  });
  const auto [ok, text] = answer.get_future().get();
  EXPECT_TRUE(ok);
  EXPECT_EQ(text, "\"" + (sandbox.home() / "Downloads" / "r.txt").string() + "\"");
  EXPECT_EQ(read_text(sandbox.home() / "Downloads" / "r.txt"), "hi");

  std::promise<std::pair<bool, std::string>> refused;
  save_download_command(R"({"filename":"s.txt","contents":[256]})", [&](bool ok2, std::string text2) {
    refused.set_value({ok2, text2});
  });
  EXPECT_FALSE(refused.get_future().get().first);
  EXPECT_FALSE(fs::exists(sandbox.home() / "Downloads" / "s.txt"));
}

}  // namespace
}  // namespace qz
