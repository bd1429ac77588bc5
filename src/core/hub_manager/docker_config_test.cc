/*
 * Checks the filter on its own with small JSON documents, then the whole write path in a sandbox
 * with its own home and data folders. The write cases compare the resulting file, the returned
 * status and the text on standard error, and cover a source that is missing, broken or too deep
 * and a destination taken by a folder or a link. The last case covers ensure_docker_cli_dirs,
 * which shapes the file without reading the user's.
 */
#include "core/hub_manager/docker_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"
#include "tests/support/stderr_capture.h"

namespace qz {
namespace {

using nlohmann::json;
using test::read_text;
using test::Sandbox;
using test::write_text;

TEST(DockerConfig, KeepsOnlyWhatWorksInsideAContainer) {
  // In the first row b.io has no "auth" and c.io has an empty one, so a.io alone remains, without
  // its email. In the third the one helper is "pass", so the whole credHelpers section goes.
  const struct {
    const char* name;
    const char* host;
    const char* expected;
  } cases[] = {
      {"auth strings only",
       R"({"auths":{"a.io":{"auth":"dXNlcjpw","email":"x@y"},"b.io":{"identitytoken":"t"},"c.io":{"auth":""}}})",
       R"({"auths":{"a.io":{"auth":"dXNlcjpw"}}})"},
      {"host-only stores dropped",
       R"({"credsStore":"osxkeychain","credHelpers":{"d.io":"desktop","e.io":"ecr-login"}})",
       R"({"credHelpers":{"e.io":"ecr-login"}})"},
      {"portable store kept", R"({"credsStore":"ecr-login","credHelpers":{"d.io":"pass"}})",
       R"({"credsStore":"ecr-login"})"},
      {"proxies whole, rest dropped", R"({"proxies":{"default":{"httpProxy":"http://p:3128"}},"currentContext":"x"})",
       R"({"proxies":{"default":{"httpProxy":"http://p:3128"}}})"},
      {"not an object", R"([1,2])", R"({})"},
      {"wrong member types", R"({"auths":[],"credsStore":5,"credHelpers":"x"})", R"({})"},
  };
  for (const auto& c : cases) {
    // Both sides are parsed, so spacing and the order of keys play no part here; the exact text is
    // checked in the next case.
    EXPECT_EQ(container_docker_config(json::parse(c.host)), json::parse(c.expected)) << c.name;
  }
}

// The members build on one another in the order they are declared: the sandbox first, then the
// data folder, then the destination. Reordering them would use a path before it is set.
struct DockerConfigFixture {
  Sandbox sb;
  fs::path data = sb.root() / "data";
  fs::path dest = data / ".docker/config.json";
  std::string run_capturing_stderr(Status* status) {
    // Captures standard error during the write; a case compares the returned text to see whether a
    // warning was given.
    test::StderrCapture err(sb.root() / "stderr.txt");
    *status = write_hub_docker_config(data);
    return err.finish();
  }
};

TEST(DockerConfig, WritesSortedOwnerOnlyDocument) {
  DockerConfigFixture f;
  write_text(f.sb.home() / ".docker/config.json",
             R"({"proxies":{"default":{"noProxy":"localhost"}},"auths":{"r.io":{"auth":"YQ=="}}})");
  Status st = ok_status();
  EXPECT_EQ(f.run_capturing_stderr(&st), "");
  ASSERT_TRUE(st.ok()) << st.error();
  // The source lists "proxies" first, but nlohmann::json keeps object keys sorted, so "auths"
  // leads in the file.
  EXPECT_EQ(read_text(f.dest),
            "{\n  \"auths\": {\n    \"r.io\": {\n      \"auth\": \"YQ==\"\n    }\n  },\n"
            "  \"proxies\": {\n    \"default\": {\n      \"noProxy\": \"localhost\"\n    }\n  }\n}\n");
  struct stat s;
  ASSERT_EQ(::stat(f.dest.c_str(), &s), 0);
  // The mask removes the file type bits that st_mode also carries.
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::is_directory(f.data / ".docker/cli-plugins"));
  EXPECT_FALSE(fs::exists(f.data / ".docker/.config.json.tmp"));
}

TEST(DockerConfig, MissingOrBrokenSourceGivesEmptyConfig) {
  DockerConfigFixture f;
  Status st = ok_status();
  EXPECT_EQ(f.run_capturing_stderr(&st), "");  // no source: silent
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(read_text(f.dest), "{}\n");

  write_text(f.sb.home() / ".docker/config.json", "{not json");
  const std::string err = f.run_capturing_stderr(&st);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(read_text(f.dest), "{}\n");
  const std::string warning =
      "Cannot parse host Docker config at " + (f.sb.home() / ".docker/config.json").string() + ": ";
  // rfind with position 0 tests for a prefix. The parser's own wording in the middle is not
  // compared, because it belongs to the library.
  EXPECT_EQ(err.rfind(warning, 0), 0u) << err;
  EXPECT_NE(err.find(". Proceeding with empty config.\n"), std::string::npos);
  // The same warning must reach the log too, under its "docker-config" tag.
  EXPECT_NE(read_text(f.data / "logs/desktop.log").find("docker-config: " + warning), std::string::npos);
}

// Copying or printing a tree this deep would overflow the stack: the file
// reads as invalid, like any other broken one.
TEST(DockerConfig, DeeplyNestedSourceGivesEmptyConfig) {
  DockerConfigFixture f;
  // The brackets are balanced, so this is valid JSON; the depth limit of 512 is what turns it
  // away, not a syntax error.
  write_text(f.sb.home() / ".docker/config.json",
             "{\"proxies\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
  Status st = ok_status();
  const std::string err = f.run_capturing_stderr(&st);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(read_text(f.dest), "{}\n");
  EXPECT_EQ(err, "Cannot parse host Docker config at " + (f.sb.home() / ".docker/config.json").string() +
                     ": nested deeper than 512 levels. Proceeding with empty config.\n");
}

TEST(DockerConfig, ReplacesAnEmptyFolderAndRefusesALink) {
  DockerConfigFixture f;
  // What Docker creates for a missing bind source: replaced.
  fs::create_directories(f.dest);
  Status st = ok_status();
  f.run_capturing_stderr(&st);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_TRUE(fs::is_regular_file(f.dest));

  // A folder with content may be the user's: kept, and the error names it.
  fs::remove(f.dest);
  // Creating "junk" below the destination turns the destination itself into a folder that is not
  // empty.
  fs::create_directories(f.dest / "junk");
  f.run_capturing_stderr(&st);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("The folder " + f.dest.string() + " stands where a file belongs and is not empty.", 0), 0u)
      << st.error();
  // The refusal must leave the content alone.
  EXPECT_TRUE(fs::is_directory(f.dest / "junk"));

  // Plain remove would fail on a folder with content, and the link needs the name free.
  fs::remove_all(f.dest);
  write_text(f.sb.root() / "elsewhere", "keep");
  fs::create_symlink(f.sb.root() / "elsewhere", f.dest);
  f.run_capturing_stderr(&st);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(),
            "Refusing to write Docker config at " + f.dest.string() + " because the destination is a symlink");
  // The link's target is unchanged, so the write did not go through the link.
  EXPECT_EQ(read_text(f.sb.root() / "elsewhere"), "keep");

  // A link planted at the name older versions used for the temporary file
  // is never written through.
  fs::remove(f.dest);
  // The destination itself is free this time, so the write succeeds; the link sits beside it.
  fs::create_symlink(f.sb.root() / "elsewhere", f.data / ".docker/.config.json.tmp");
  f.run_capturing_stderr(&st);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(read_text(f.sb.root() / "elsewhere"), "keep");
}

TEST(DockerConfig, EnsureCliDirsPutsTheFileInShape) {
  Sandbox sb;
  const fs::path data = sb.root() / "data";
  auto first = ensure_docker_cli_dirs(data);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->changed);
  // This path creates "{}" without a line feed, unlike write_hub_docker_config, which ends the
  // file with one.
  EXPECT_EQ(read_text(data / ".docker/config.json"), "{}");
  write_text(data / ".docker/config.json", "{\"auths\":{}}");
  auto second = ensure_docker_cli_dirs(data);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->changed);
  // A file that already holds a valid object is kept byte for byte, and `changed` stays false.
  EXPECT_EQ(read_text(data / ".docker/config.json"), "{\"auths\":{}}");
  fs::remove(data / ".docker/config.json");
  // An empty folder where the file belongs is replaced by a file, and the result reports it
  // through repaired_conflicting_paths.
  fs::create_directory(data / ".docker/config.json");
  auto third = ensure_docker_cli_dirs(data);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->repaired_conflicting_paths);
  EXPECT_TRUE(fs::is_regular_file(data / ".docker/config.json"));
}

}  // namespace
}  // namespace qz
