#include "core/util/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::mode_of;

using test::read_text;
using test::Sandbox;
using test::write_text;


TEST(RestrictFileToOwner, NarrowsToOwnerReadWrite) {
  Sandbox sb;
  const struct {
    unsigned before, after;
  } cases[] = {{0644, 0600}, {0700, 0600}, {0400, 0400}, {0600, 0600}, {04755, 0600}};
  for (const auto& c : cases) {
    const fs::path f = sb.root() / "f";
    write_text(f, "x");
    ASSERT_EQ(::chmod(f.c_str(), c.before), 0);
    restrict_file_to_owner(f);
    EXPECT_EQ(mode_of(f), c.after) << std::oct << c.before;
  }
  restrict_file_to_owner(sb.root() / "missing");  // nothing happens
  fs::create_directory(sb.root() / "dir");
  ::chmod((sb.root() / "dir").c_str(), 0755);
  restrict_file_to_owner(sb.root() / "dir");
  EXPECT_EQ(mode_of(sb.root() / "dir"), 0755u);  // folders are left alone
}

TEST(WritePrivateFile, CreatesOwnerOnlyAndNarrowsExisting) {
  Sandbox sb;
  ::umask(022);
  const fs::path f = sb.root() / "secret";
  ASSERT_TRUE(write_private_file(f, "one").ok());
  EXPECT_EQ(mode_of(f), 0600u);
  ::chmod(f.c_str(), 0644);
  ASSERT_TRUE(write_private_file(f, "two").ok());
  EXPECT_EQ(mode_of(f), 0600u);
  EXPECT_EQ(read_text(f), "two");
  const Status into_dir = write_private_file(sb.root(), "x");
  ASSERT_FALSE(into_dir.ok());
  EXPECT_NE(into_dir.error().find("Is a directory"), std::string::npos) << into_dir.error();
}

TEST(WriteFileAtomic, ReplacesWholeAndLeavesNoTemporaries) {
  Sandbox sb;
  const fs::path dir = sb.root() / "d";
  fs::create_directory(dir);
  const fs::path f = dir / "token";
  write_text(f, "old");
  ::chmod(f.c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(f, "new\n", 0600, ".token.").ok());
  EXPECT_EQ(read_text(f), "new\n");
  EXPECT_EQ(mode_of(f), 0600u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);

  // A folder that cannot take the temporary file: the old file stays.
  const Status st = write_file_atomic(sb.root() / "missing-dir" / "f", "x");
  EXPECT_FALSE(st.ok());
  // The path is a folder: rename fails, the temporary file is removed.
  fs::create_directory(dir / "sub");
  write_text(dir / "sub" / "keep", "k");
  EXPECT_FALSE(write_file_atomic(dir / "sub", "x").ok());
  entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 2);
}

TEST(ReadFile, ReportsMissingApartFromOtherFailures) {
  Sandbox sb;
  const Result<std::string> missing = read_file(sb.root() / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.kind(), ErrorKind::not_found);
  const Result<std::string> dir = read_file(sb.root());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.kind(), ErrorKind::other);
  write_text(sb.root() / "big", std::string(100, 'a'));
  const Result<std::string> too_big = read_file(sb.root() / "big", 99);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.kind(), ErrorKind::other);
  EXPECT_EQ(read_file(sb.root() / "big", 100)->size(), 100u);
}

}  // namespace
}  // namespace qz
