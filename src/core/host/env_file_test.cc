/*
 * Checks the environment file readers and the value helpers against text whose expected result is
 * written beside it. Tests that need files write them into a sandbox, call a reader on the path
 * and compare the map, port, path or error text that comes back. Most run a table of cases through
 * one loop and attach the input or a label to each check, so a failure names its case. The plain
 * readers are expected to turn unreadable input into empty or default results, the rewrite readers
 * to turn it into an exact message. Some cases reuse a path, so the order of writing, moving and
 * reading within a loop matters.
 */
#include "core/host/env_file.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::Sandbox;
using test::write_text;

class EnvFileTest : public ::testing::Test {
 protected:
  // Writes `text` to a file of the sandbox and returns its path.
  fs::path file(const std::string& text, const std::string& name = "stack.env") {
    // With the default name, successive calls in one test write to the same path, so a result must
    // be read before the next call. Tests that hold several files at once pass distinct names.
    const fs::path path = sandbox_.root() / name;
    write_text(path, text);
    return path;
  }

  // Each test gets a fixture of its own, and with it its own sandbox object.
  Sandbox sandbox_;
};

// Traced: the comment and the empty line are skipped, " B = two words " is trimmed on both sides
// of "=" but keeps its inner space, "C" has no "=" and is dropped, and the second A overwrites 1
// with 3.
TEST_F(EnvFileTest, ParseKeepsLastValueAndSkipsCommentsBlanksAndBareWords) {
  const EnvMap map = parse_env_file(file("# comment\n\nA=1\n B = two words \nC\nA=3\n"));
  EXPECT_EQ(map, (EnvMap{{"A", "3"}, {"B", "two words"}}));
}

// Pins down what the parser leaves alone, since callers see quotes, "$" references and trailing
// notes as part of the value. An empty key is kept too: "=x" yields the key "" with the value "x".
// A "#" matters only as the first character after trimming, so "A#=1" is an entry while "   # A=1"
// is not.
TEST_F(EnvFileTest, ParseHasNoSyntaxBeyondTheFirstEquals) {
  const struct {
    std::string text;
    EnvMap want;
  } cases[] = {
      {"G=a=b", {{"G", "a=b"}}},
      {"export A=1", {{"export A", "1"}}},
      {"A=1 # note", {{"A", "1 # note"}}},
      {"=x", {{"", "x"}}},
      {"A=", {{"A", ""}}},
      {"A#=1", {{"A#", "1"}}},
      {"   # A=1", {}},
      {"#A=1", {}},
      {"Q=\"x y\"", {{"Q", "\"x y\""}}},
      {"Q='x'", {{"Q", "'x'"}}},
      {"P=$HOME\\n${X}", {{"P", "$HOME\\n${X}"}}},
      {"L=one\\\nM=two", {{"L", "one\\"}, {"M", "two"}}},  // no continuation lines
      {"\u00a0K\u3000=\u2003v w\u2028", {{"K", "v w"}}},   // Unicode white space trims
      {"\u00e9t\u00e9=\u2192", {{"\u00e9t\u00e9", "\u2192"}}},
      {"A=1\nA=", {{"A", ""}}},
      {"", {}},
      {"\n\n\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_env_file(file(c.text)), c.want) << c.text;
}

TEST_F(EnvFileTest, ParseReadsCarriageReturnLineEndsLikeLineFeeds) {
  const std::string lf = "# c\nA=1\n\nB = 2\nC=x=y\n";
  std::string crlf;
  // Derives the second text from the first by widening each line feed, so the two files differ in
  // nothing but their line ends.
  for (char ch : lf) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  const EnvMap want{{"A", "1"}, {"B", "2"}, {"C", "x=y"}};
  EXPECT_EQ(parse_env_file(file(lf, "lf.env")), want);
  EXPECT_EQ(parse_env_file(file(crlf, "crlf.env")), want);
  // The last line has no line end at all, which takes the branch where the line splitter finds no
  // further line feed and stops after that line.
  EXPECT_EQ(parse_env_file(file("A=1\r\nB = 2\r\nC=x=y", "nofinal.env")), want);
}

TEST_F(EnvFileTest, UnreadableFilesReadAsEmpty) {
  const fs::path folder = sandbox_.root() / "folder.env";
  fs::create_directories(folder);
  const struct {
    const char* what;
    fs::path path;
  } cases[] = {
      {"missing", sandbox_.root() / "missing.env"},
      {"folder", folder},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(parse_env_file(c.path).empty()) << c.what;
    EXPECT_EQ(read_api_port(c.path), 5002) << c.what;
    EXPECT_EQ(read_root_folder_host(c.path), std::nullopt) << c.what;
    // The "nodata" folder is not created, so the ".env" half of the overlay is missing as well and
    // the result depends on the given path alone.
    EXPECT_TRUE(load_env_file(sandbox_.root() / "nodata", c.path).empty()) << c.what;
  }
}

// A Latin-1 comment or a stray byte costs only the line it is on.
TEST_F(EnvFileTest, BytesThatAreNotUtf8SpoilOnlyTheirLine) {
  // One replacement stands for one invalid sequence, not for one character the writer had in mind:
  // the cut-off \xc3 gives a single U+FFFD, while the three bytes of the encoded surrogate give
  // three.
  const std::string bad = "\ufffd";
  const struct {
    const char* what;
    std::string text;
    EnvMap want;
    std::uint16_t api_port;
  } cases[] = {
      {"Latin-1 comment",
       "# caf\xe9 cr\xe8me\nJWT_SECRET=j\nAPI_PORT=5003\n",
       {{"JWT_SECRET", "j"}, {"API_PORT", "5003"}},
       5003},
      {"in a value", "A=1\nB=x\xffy\nC=3\n", {{"A", "1"}, {"B", "x" + bad + "y"}, {"C", "3"}}, 5002},
      {"in a key", "K\xe9Y=1\nA=2\n", {{"K" + bad + "Y", "1"}, {"A", "2"}}, 5002},
      {"truncated sequence before the line end", "A=caf\xc3\nB=2\r\n", {{"A", "caf" + bad}, {"B", "2"}}, 5002},
      {"UTF-16 surrogate", "A=\xed\xa0\x80\nAPI_PORT=6001", {{"A", bad + bad + bad}, {"API_PORT", "6001"}}, 6001},
      {"in the port line",
       "API_PORT=50\xff"
       "02\n",
       {{"API_PORT", "50" + bad + "02"}},
       5002},
  };
  for (const auto& c : cases) {
    const fs::path path = file(c.text);
    EXPECT_EQ(parse_env_file(path), c.want) << c.what;
    EXPECT_EQ(read_api_port(path), c.api_port) << c.what;
    EXPECT_EQ(load_env_file(sandbox_.root() / "nodata", path), c.want) << c.what;
  }
}

TEST_F(EnvFileTest, TenMegabyteLineIsReadQuickly) {
  // 10 MiB stays below the reader's 64 MiB bound, so the file is really parsed instead of being
  // treated as unreadable.
  const std::string big(10u << 20, 'x');
  const fs::path value_line = file("A=1\nBIG=" + big + "\nZ=2\n", "value.env");
  const fs::path bare_line = file(big, "bare.env");
  // Ten million digits overflow a 16-bit port, so number parsing reports an error and the default
  // 5002 is returned.
  const fs::path port_line = file("API_PORT=" + std::string(10u << 20, '9') + "\n", "port.env");

  // A reader that went back over the line at each byte would not finish
  // within the test's time limit.
  const EnvMap map = parse_env_file(value_line);
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at("BIG").size(), big.size());
  // Z comes after the long line, so finding it shows that splitting resumed at the right place.
  EXPECT_EQ(map.at("Z"), "2");
  EXPECT_TRUE(parse_env_file(bare_line).empty());
  EXPECT_EQ(read_api_port(port_line), 5002);
}

TEST_F(EnvFileTest, LoadOverlaysDataFolderDotEnvWithStackFile) {
  const fs::path data = sandbox_.root() / "data";
  write_text(data / ".env", "A=1\nB=2\n");
  write_text(data / ".env.dev", "A=9\nC=3\n");
  // A is in both files and the stack file's 9 wins; B and C each come from one file and survive
  // the merge.
  EXPECT_EQ(load_env_file(data, data / ".env.dev"), (EnvMap{{"A", "9"}, {"B", "2"}, {"C", "3"}}));

  // Either file may be missing; the other still counts.
  EXPECT_EQ(load_env_file(data, data / "missing"), (EnvMap{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(load_env_file(sandbox_.root() / "nodata", data / ".env.dev"), (EnvMap{{"A", "9"}, {"C", "3"}}));
}

// How often the file was opened since the watch began: the kernel queues
// one event per open, so the count needs no waiting.
int opens_seen(int watch) {
  // Draining the queue also resets the count, so a second call on the same watch reports only
  // later opens. The descriptor must be non-blocking: the loop ends when read returns -1 on an
  // empty queue, where a blocking one would hang.
  int opens = 0;
  // Events are read in place through a cast pointer, so the buffer needs the alignment of
  // inotify_event.
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    for (char* at = buf; at < buf + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->mask & IN_OPEN) ++opens;
      // Records vary in size: a fixed header is followed by `len` bytes of name, and both must be
      // skipped to reach the next record.
      at += sizeof(inotify_event) + event->len;
    }
  }
  return opens;
}

TEST_F(EnvFileTest, LoadReadsDotEnvOnceWhenItIsTheStackFile) {
  const fs::path data = sandbox_.root() / "data";
  const fs::path dot_env = data / ".env";
  write_text(dot_env, "A=1\nB=2\n");
  // The second spelling has a doubled slash. It differs as a string but has the same path
  // components, so it must still be recognised as the same file.
  for (const fs::path& env_file : {dot_env, fs::path(data.string() + "//.env")}) {
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch starts after the file was written, so the open done by the writing is not counted.
    ASSERT_GE(::inotify_add_watch(watch, dot_env.c_str(), IN_OPEN), 0);
    const EnvMap map = load_env_file(data, env_file);
    // A count of 2 would mean that the file was read once as ".env" and again as the stack file.
    EXPECT_EQ(opens_seen(watch), 1) << env_file;
    ::close(watch);
    EXPECT_EQ(map, (EnvMap{{"A", "1"}, {"B", "2"}})) << env_file;
  }
}

// The map is built by hand with padded values, which the parser would have trimmed already, so
// this exercises the trimming inside env_get itself.
TEST(EnvValues, GetReturnsTrimmedNonEmptyValues) {
  const EnvMap map{{"A", "x"}, {"PAD", " \t y \u00a0"}, {"EMPTY", ""}, {"BLANK", " \u3000 "}};
  const struct {
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {"A", "x"},          {"PAD", "y"}, {"EMPTY", std::nullopt}, {"BLANK", std::nullopt}, {"MISSING", std::nullopt},
      {"a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(env_get(map, c.key), c.want) << c.key;
}

// A lone quote is both first and last character, so only the length check of at least 2 keeps it
// from being taken for a pair. Double quotes are tried first and the first match returns, which is
// why "'x'" inside double quotes keeps its single quotes.
TEST(EnvValues, StripQuotesRemovesOneMatchingPair) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"\"secret\"", "secret"},
      {"'secret'", "secret"},
      {"  \"a b\"  ", "a b"},
      {"\" a \"", " a "},      // the inside is not trimmed again
      {"\"\"x\"\"", "\"x\""},  // only one pair
      {"\"x'", "\"x'"},        // mismatched pair stays
      {"'x\"", "'x\""},
      {"\"", "\""},
      {"'", "'"},
      {"\"\"", ""},
      {"''", ""},
      {"\"'x'\"", "'x'"},
      {"plain", "plain"},
      {" \u00a0plain\u2003", "plain"},
      {"x\"", "x\""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_quotes(c.in), c.out) << c.in;
}

// The range ends at 65535, and 65536 already falls back to 5002. One "+" is removed before the
// digits are parsed, so "++5" still has a sign in front and fails, as does "-0".
TEST_F(EnvFileTest, ApiPortComesFromTheFirstApiPortLine) {
  const struct {
    std::string text;
    std::uint16_t want;
  } cases[] = {
      {"API_PORT=5003\n", 5003},
      {"API_PORT= +5004 \n", 5004},
      {"API_PORT=0\n", 0},
      {"API_PORT=65535", 65535},
      {"API_PORT=0006000\n", 6000},
      {"API_PORT=\u00a06001\u3000\n", 6001},
      {"API_PORT=6002\r\n", 6002},
      {"OTHER=1\n# API_PORT=7000\nAPI_PORT=6003\n", 6003},
      {"API_PORT=6004\nAPI_PORT=6005\n", 6004},
      {"API_PORT=x\nAPI_PORT=6000\n", 5002},  // the first line decides, even when invalid
      {" API_PORT=6000\n", 5002},             // lines are not trimmed here
      {"API_PORT =6000\n", 5002},
      {"api_port=6000\n", 5002},
      {"export API_PORT=6000\n", 5002},
      {"API_PORT=70000\n", 5002},
      {"API_PORT=65536\n", 5002},
      {"API_PORT=99999999999999999999999\n", 5002},
      {"API_PORT=-1\n", 5002},
      {"API_PORT=-0\n", 5002},
      {"API_PORT=\n", 5002},
      {"API_PORT=+\n", 5002},
      {"API_PORT=++5\n", 5002},
      {"API_PORT=abc\n", 5002},
      {"API_PORT=60 00\n", 5002},
      {"API_PORT=6000x\n", 5002},
      {"API_PORT=0x10\n", 5002},
      {"API_PORT=\"6000\"\n", 5002},
      {"API_PORT=\uff16\uff10\uff10\uff10\n", 5002},  // full-width digits
      {"", 5002},
  };
  for (const auto& c : cases) EXPECT_EQ(read_api_port(file(c.text)), c.want) << c.text;
  EXPECT_EQ(read_api_port(sandbox_.root() / "missing.env"), 5002);
}

TEST_F(EnvFileTest, RootFolderHostIsTheLastValueOfThatFileAlone) {
  const fs::path data = sandbox_.root() / "data";
  // This value must not show up in any case below. The blank and the missing entry would return it
  // if the reader overlaid ".env".
  write_text(data / ".env", "ROOT_FOLDER_HOST=/from/dot-env\n");
  const struct {
    std::string text;
    std::optional<fs::path> want;
  } cases[] = {
      {"ROOT_FOLDER_HOST=/Users/a b/hub\n", fs::path("/Users/a b/hub")},
      {"ROOT_FOLDER_HOST = /first \nROOT_FOLDER_HOST=\t/second\u00a0\n", fs::path("/second")},
      {"ROOT_FOLDER_HOST=\"/quoted\"\n", fs::path("\"/quoted\"")},  // callers strip quotes
      {"ROOT_FOLDER_HOST=   \n", std::nullopt},
      {"OTHER=/x\n", std::nullopt},  // ".env" beside it does not count
  };
  for (const auto& c : cases) {
    write_text(data / ".env.dev", c.text);
    EXPECT_EQ(read_root_folder_host(data / ".env.dev"), c.want) << c.text;
  }
}

// A sparse file just over the reader's 64 MiB bound, beginning with `head`.
fs::path oversized(const fs::path& path, const std::string& head) {
  write_text(path, head);
  // Growing the file keeps `head` and fills the rest with zero bytes. The size is 67108865, one
  // more than the limit quoted in the expected message.
  fs::resize_file(path, (64u << 20) + 1);
  return path;
}

TEST_F(EnvFileTest, RewriteReadersFailOnAFileThatExistsButCannotBeRead) {
  const std::string tail =
      ". It holds the Hub's passwords and keys, so the Hub will not start rather than replace them. Repair the file "
      "or restore it from a backup, then start the Hub again.";
  const fs::path folder = sandbox_.root() / "folder.env";
  fs::create_directories(folder);
  const fs::path big = oversized(sandbox_.root() / "big.env", "JWT_SECRET=j\n");
  const struct {
    const char* what;
    fs::path path;
    std::string why;
  } cases[] = {
      {"folder", folder, "Is a directory (os error 21)"},
      {"over 64 MiB", big, "file is larger than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    const std::string text = "Cannot read " + c.path.string() + ": " + c.why + tail;
    const Result<std::string> bytes = read_env_file_for_rewrite(c.path);
    ASSERT_FALSE(bytes.ok()) << c.what;
    EXPECT_EQ(bytes.error(), text) << c.what;
    // As the stack file and as the ".env" beside it.
    const Result<EnvMap> as_stack = load_env_file_for_rewrite(sandbox_.root() / "nodata", c.path, {});
    ASSERT_FALSE(as_stack.ok()) << c.what;
    EXPECT_EQ(as_stack.error(), text) << c.what;
    const fs::path data = sandbox_.root() / c.what;
    fs::create_directories(data);
    // Moves the same unreadable item into the ".env" role, which works for a folder as well as a
    // file. It must follow the checks above, because c.path no longer exists afterwards.
    fs::rename(c.path, data / ".env");
    // The stack file is readable here, so the error can only stem from ".env", and the message
    // must name that path.
    write_text(data / ".env.dev", "A=1\n");
    const Result<EnvMap> as_dot_env = load_env_file_for_rewrite(data, data / ".env.dev", {});
    ASSERT_FALSE(as_dot_env.ok()) << c.what;
    EXPECT_EQ(as_dot_env.error(), "Cannot read " + (data / ".env").string() + ": " + c.why + tail) << c.what;
  }

  // A missing file is simply empty; any other is read byte for byte.
  EXPECT_EQ(read_env_file_for_rewrite(sandbox_.root() / "missing.env").value(), "");
  // The Latin-1 byte comes back unchanged, where the parsing readers would have put U+FFFD in its
  // place.
  EXPECT_EQ(read_env_file_for_rewrite(file("# caf\xe9\nA=1\n")).value(), "# caf\xe9\nA=1\n");
}

TEST_F(EnvFileTest, RewriteLoaderRefusesASecretWhoseLineIsNotUtf8) {
  const fs::path data = sandbox_.root() / "data";
  const std::string tail = ". It holds the Hub's passwords and keys";
  const std::string_view intact[] = {"JWT_SECRET", "POSTGRES_PASSWORD"};
  const struct {
    const char* what;
    std::optional<std::string> dot_env, stack;
    std::string error;  // "" = loads
  } cases[] = {
      {"in the stack file", std::nullopt, "JWT_SECRET=j\nPOSTGRES_PASSWORD=p\xe4ss\n",
       "Cannot read {stack}: the POSTGRES_PASSWORD line is not valid UTF-8 text"},
      {"in .env, not overridden", "JWT_SECRET=j\xe4\n", "POSTGRES_PASSWORD=p\n",
       "Cannot read {dot_env}: the JWT_SECRET line is not valid UTF-8 text"},
      {"in .env, overridden by the stack file", "JWT_SECRET=j\xe4\n", "JWT_SECRET=j\n", ""},
      {"a later clean line wins", std::nullopt, "JWT_SECRET=j\xe4\nJWT_SECRET=k\n", ""},
      {"a later damaged line wins", std::nullopt, "JWT_SECRET=k\nJWT_SECRET=j\xe4\n",
       "Cannot read {stack}: the JWT_SECRET line is not valid UTF-8 text"},
      {"another key", std::nullopt, "JWT_SECRET=j\nDOMAIN=caf\xe9.example\n# \xe9\n", ""},
  };
  for (const auto& c : cases) {
    // Clears the previous case's files. A ".env" left behind would supply values to a case that
    // expects none.
    fs::remove_all(data);
    fs::create_directories(data);
    // An unset text leaves the file missing, which the rewrite loader accepts as empty.
    if (c.dot_env) write_text(data / ".env", *c.dot_env);
    if (c.stack) write_text(data / ".env.dev", *c.stack);
    const Result<EnvMap> r = load_env_file_for_rewrite(data, data / ".env.dev", intact);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
      // Success means the same map as the plain loader gives, including a lossy DOMAIN value,
      // since that key is not among the intact ones.
      EXPECT_EQ(*r, load_env_file(data, data / ".env.dev")) << c.what;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.what;
    std::string want = c.error;
    // The table cannot know the sandbox path, so it holds placeholders that are swapped here for
    // the real file path.
    for (const auto& [name, file] : {std::pair{"{stack}", ".env.dev"}, std::pair{"{dot_env}", ".env"}}) {
      if (const std::size_t at = want.find(name); at != std::string::npos) {
        want.replace(at, std::string_view(name).size(), (data / file).string());
      }
    }
    // Only the start of the message is compared, up to the words in `tail`; the full wording is
    // covered by the test of unreadable files.
    EXPECT_EQ(r.error().substr(0, want.size() + tail.size()), want + tail) << c.what;
    // The value never reaches the text.
    EXPECT_EQ(r.error().find("\xe4"), std::string::npos) << c.what;
    // The value could leak in two forms, as the raw byte or as its decoded replacement, so both
    // are searched for.
    EXPECT_EQ(r.error().find("\ufffd"), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace qz
