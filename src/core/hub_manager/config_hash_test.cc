/*
 * Checks the hash, its storage and the change decision against real files in a sandbox folder.
 * Fixed SHA-256 digests pin compute_config_hash first, so the later tests can use its result as
 * their reference. Those tests store a hash, through write_config_hash or by hand, alter one thing
 * and ask config_changed_since_last_start again. Each test builds its own HashFiles, whose paths
 * name files that do not exist until the test writes them.
 */
#include "core/hub_manager/config_hash.h"

#include <gtest/gtest.h>

#include "tests/support/desktop_log.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::Sandbox;
using test::write_text;

constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Members are initialised in the order declared, so sb must stay first, then data, which the two
// file paths are built from. hash() reads the files anew on each call and so follows every later
// write.
struct HashFiles {
  Sandbox sb;
  fs::path data = sb.data_dir();
  fs::path compose = data / "docker-compose.yml";
  fs::path env = data / ".env.dev";
  std::string hash() const { return compute_config_hash(compose, env); }
};

TEST(ConfigHash, DigestOfBothFilesAsOneStream) {
  const struct {
    std::optional<std::string> compose, env;
    std::string digest;
  } cases[] = {
      {std::nullopt, std::nullopt, kEmptyDigest},  // both missing: no error
      {"", "", kEmptyDigest},
      {"abc", std::nullopt, kAbcDigest},
      {std::nullopt, "abc", kAbcDigest},
      {"ab", "c", kAbcDigest},  // a byte moved across the boundary: same hash
      {"a", "bc", kAbcDigest},
  };
  for (const auto& c : cases) {
    // A fresh sandbox for each row keeps a nullopt file really missing instead of left over from
    // the row before.
    HashFiles f;
    if (c.compose) write_text(f.compose, *c.compose);
    if (c.env) write_text(f.env, *c.env);
    EXPECT_EQ(f.hash(), c.digest) << c.compose.value_or("<none>") << " + " << c.env.value_or("<none>");
  }
}

TEST(ConfigHash, UnreadableFileContributesNothing) {
  HashFiles f;
  write_text(f.env, "abc");
  fs::create_directories(f.compose);  // a folder where the file belongs
  EXPECT_EQ(f.hash(), kAbcDigest);
}

TEST(ConfigHash, StoredHashComparedByteForByte) {
  HashFiles f;
  write_text(f.compose, "services: {}\n");
  write_text(f.env, "API_PORT=5002\n");
  const fs::path stored = f.data / ".config-hash";
  EXPECT_TRUE(config_changed_since_last_start(f.data, f.compose, f.env));  // no file yet

  write_config_hash(f.data, f.compose, f.env);
  EXPECT_EQ(test::read_text(stored), f.hash());
  EXPECT_EQ(test::read_text(stored).size(), 64u);
  EXPECT_FALSE(config_changed_since_last_start(f.data, f.compose, f.env));

  const std::string good = f.hash();
  std::string upper = good;
  // Upper-casing changes the text only where the digest has a letter from a to f; the fixed file
  // contents give the same digest on every run.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string stored;
    bool changed;
  } cases[] = {
      {good, false},      {good + "\n", true},  // a trailing line end is a change
      {" " + good, true}, {upper, true},       {good.substr(0, 63), true}, {"", true},
  };
  for (const auto& c : cases) {
    write_text(stored, c.stored);
    EXPECT_EQ(config_changed_since_last_start(f.data, f.compose, f.env), c.changed) << "stored: " << c.stored;
  }

  // One byte changed in either file changes the hash.
  write_text(stored, good);
  write_text(f.env, "API_PORT=5003\n");
  EXPECT_TRUE(config_changed_since_last_start(f.data, f.compose, f.env));
  // Putting the old bytes back makes the configuration unchanged again: the contents count, not
  // the fact that the file was rewritten.
  write_text(f.env, "API_PORT=5002\n");
  EXPECT_FALSE(config_changed_since_last_start(f.data, f.compose, f.env));
  // The environment file is back to its first contents, so the one added space alone must account
  // for the change.
  write_text(f.compose, "services: {} \n");
  EXPECT_TRUE(config_changed_since_last_start(f.data, f.compose, f.env));
}

TEST(ConfigHash, WriteReplacesPreviousContentAndLogsFailure) {
  HashFiles f;
  write_text(f.compose, "x");
  const fs::path stored = f.data / ".config-hash";
  // The old content is 201 bytes, longer than a hash, so a write that failed to cut the file to 64
  // would leave a visible tail.
  write_text(stored, std::string(200, 'z') + "\n");
  write_config_hash(f.data, f.compose, f.env);
  EXPECT_EQ(test::read_text(stored), f.hash());
  EXPECT_TRUE(test::log_entries(f.data).empty());

  fs::remove(stored);
  // A non-empty folder at the target makes the replacement fail, and its child shows afterwards
  // that the failed write removed nothing.
  fs::create_directories(stored / "inside");  // cannot be replaced by a file
  write_config_hash(f.data, f.compose, f.env);
  const auto entries = test::log_entries(f.data);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].starts_with("hub.start: Failed to persist configuration hash at " + stored.string() + ": "))
      << entries[0];
  EXPECT_TRUE(fs::exists(stored / "inside"));
  EXPECT_TRUE(config_changed_since_last_start(f.data, f.compose, f.env));
}

}  // namespace
}  // namespace qz
