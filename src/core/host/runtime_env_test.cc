/*
 * Checks how the stack's environment file is built, written and replaced, and how the private-VPN
 * answer is remembered. The tests run the real code against a sandboxed data folder and a fake
 * docker that gives scripted answers and counts the commands it gets. The tests that call
 * build_runtime_env look at the returned text and the log; those that call write_runtime_env look
 * at the bytes, inodes and modes on disk. Most tests make one EnvTest, and the table-driven ones
 * make a new one for each row, because probe counts and log entries add up within a fixture.
 */
#include "core/host/runtime_env.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/docker/docker_versions.h"
#include "core/host/port_manager.h"
#include "core/platform/build_settings.h"
#include "core/platform/paths.h"
#include "core/util/files.h"
#include "core/util/text.h"
#include "tests/support/desktop_log.h"
#include "tests/support/fake_docker/docker_sandbox.h"

namespace qz {
namespace {

using test::mode_of;

namespace fs = std::filesystem;
using test::DockerSandbox;
using test::log_entries;
using test::read_text;
using test::write_text;

// The fixture points the code at this address and registers the fake engine under the same one.
// Its path part returns in kSocketProbe and in the expected DOCKER_SOCKET_PATH line, so the three
// have to change together.
const std::string kEngine = "unix:///fake/docker.sock";
// Must equal, word for word, the command tailscale_state_present runs: it serves both as the rule
// the fake docker answers and as the key by which the probes are counted.
const std::vector<std::string> kVpnProbe = {"run",         "--rm", "-v", "hub_tailscale_state:/state:ro",
                                            "alpine:3.21", "sh",   "-c", "test -s /state/tailscaled.state"};
// Registered as a prefix, so the image and script that follow the mount are left open here.
const std::vector<std::string> kSocketProbe = {"run", "--rm", "-v", "/fake/docker.sock:/var/run/docker.sock:ro"};

// A host whose stack engine is the stand-in's, with no saved private-VPN
// state unless asked, and a socket owned by another user in group 20.
struct EnvTest : DockerSandbox {
  // The exit code is that of "test -s" in the probe container: 0 reports a saved private-VPN
  // state, 1 reports none. The default of 1 keeps the private-vpn profile out of the builds that
  // don't ask for it.
  explicit EnvTest(int vpn_probe_exit = 1) {
    sb.set_env("QZ_HUB_DOCKER_HOST", kEngine);
    docker.add_engine(kEngine);
    // Has to stay the first rule registered: RemembersItsAnswerUntilTheFileChanges rewrites this
    // answer by its position, rules[0].
    docker.answer(kVpnProbe, {{.exit = vpn_probe_exit}});
    // The socket's owner and group as uid:gid. The group shows up as DOCKER_GID=20, while the
    // expected container uid and gid are those of the process running the test.
    docker.answer_prefix(kSocketProbe, {{.stdout_text = "501:20\n"}});
    fs::create_directories(data());
  }

  fs::path data() const { return sb.data_dir(); }
  fs::path env_file() const { return data() / ".env.dev"; }
  // With the default Portal there is no override path, so log_portal writes nothing and tests that
  // compare the whole log see no "hub.portal" entry.
  std::string build(const EnvMap& env, const PortalEndpoint& portal = default_portal_endpoint()) const {
    return build_runtime_env(data(), env, portal);
  }
};

// The value of the first line for `key`, or none.
std::optional<std::string> line_value(const std::string& content, const std::string& key) {
  // The match is anchored at a line start and needs "=" right after the key, so asking for
  // SENTRY_DSN doesn't find SENTRY_DESKTOP_DSN. A line with nothing after "=" gives an empty
  // string, which differs from the none of a missing line.
  std::string value;
  if (RE2::PartialMatch(content, "(?m)^" + RE2::QuoteMeta(key) + "=(.*)$", &value)) return value;
  return std::nullopt;
}

// The content with each generated secret replaced by "<hex N>" when it is
// N lower-case hexadecimal digits.
std::string mask_secrets(std::string content) {
  // The digit count stays in the mask, so a secret of the wrong length still fails the comparison:
  // 64 random bytes give 128 digits and "<hex 128>". A value that isn't pure lower-case
  // hexadecimal is left as it is and fails too.
  for (const char* key : {"JWT_SECRET", "POSTGRES_PASSWORD", "RABBITMQ_PASSWORD"}) {
    const std::optional<std::string> v = line_value(content, key);
    if (!v || !RE2::FullMatch(*v, "[0-9a-f]+")) continue;
    RE2::Replace(&content, "(?m)^" + std::string(key) + "=.*$", fmt::format("{}=<hex {}>", key, v->size()));
  }
  return content;
}

// The whole file as a build from no entries writes it, after mask_secrets. DEVICE_ID, the VPN
// keys, the opt-outs, COMPOSE_PROFILES and SENTRY_DSN are missing because their lines are written
// only when there is a value.
std::string expected_first_build(const fs::path& data) {
  std::string dsn_line;
  // Follows the same condition as build_runtime_env, so the expectation holds for builds with and
  // without a reporting address.
  if (!trim(ERROR_REPORTING_DSN).empty()) dsn_line = fmt::format("SENTRY_DESKTOP_DSN={}\n", ERROR_REPORTING_DSN);
  return fmt::format(
      "# Preserved (kept once set, survive upgrades)\n"
      "ROOT_FOLDER_HOST={0}\n"
      "JWT_SECRET=<hex 128>\n"
      "POSTGRES_PASSWORD=<hex 64>\n"
      "RABBITMQ_PASSWORD=<hex 64>\n"
      "DOMAIN={1}\n"
      "\n"
      "# Derived (recomputed every launch from the current binary)\n"
      "INTERNAL_IP=0.0.0.0\n"
      "QZ_CLOUD_URL={2}\n"
      "QZ_HUB_VERSION=0.3.9\n"
      "QZ_HUB_IMAGE={3}:0.3.9\n"
      "COMPOSE_FILE_HOST={0}/docker-compose.prod.yml\n"
      "DOCKER_PLATFORM=linux/amd64\n"
      "TARGETARCH=amd64\n"
      "DOCKER_SOCKET_PATH=/fake/docker.sock\n"
      "DOCKER_GID=20\n"
      "QZ_HUB_CONTAINER_UID={4}\n"
      "QZ_HUB_CONTAINER_GID={5}\n"
      "{6}",
      data.string(), DEFAULT_DOMAIN, PORTAL_URL, HUB_IMAGE_REPOSITORY, ::getuid(), ::getgid(), dsn_line);
}

TEST(RandomHex, LengthAlphabetAndNoRepeats) {
  std::set<std::string> seen;
  // Zero is a valid request and gives an empty string. Sizes 0 and 1 stay out of the repeat check,
  // since a single byte has just 256 values and may well repeat.
  for (const std::size_t n : {0u, 1u, 32u, 64u}) {
    const std::string h = random_hex(n);
    EXPECT_EQ(h.size(), 2 * n);
    EXPECT_TRUE(RE2::FullMatch(h, "[0-9a-f]*")) << h;
    if (n >= 32) {
      EXPECT_TRUE(seen.insert(h).second);
    }
  }
  // Both values have the same length, so they could be equal only if the generator returned the
  // same 32 bytes twice.
  EXPECT_NE(random_hex(32), random_hex(32));
}

TEST(WriteRuntimeEnv, FirstBuildCreatesBothFilesOwnerOnlyAndASecondChangesNothing) {
  EnvTest t;
  // No file exists yet, which counts as an empty one and not as unreadable. The old text is then
  // empty, differs from the new content, and the write branch reports true.
  const Result<bool> first = write_runtime_env(t.data(), t.env_file());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(*first);
  const std::string content = read_text(t.env_file());
  EXPECT_EQ(mask_secrets(content), expected_first_build(t.data()));
  // The two files are equal here only because there were no host-port lines to carry over; those
  // go to .env.dev alone.
  EXPECT_EQ(read_text(t.data() / ".env"), content);
  EXPECT_EQ(mode_of(t.env_file()), 0600u);
  EXPECT_EQ(mode_of(t.data() / ".env"), 0600u);
  // A set drops duplicates, so a size of 3 shows that no two secrets came from one shared random
  // value.
  const std::set<std::string> secrets = {*line_value(content, "JWT_SECRET"), *line_value(content, "POSTGRES_PASSWORD"),
                                         *line_value(content, "RABBITMQ_PASSWORD")};
  EXPECT_EQ(secrets.size(), 3u);
  // Each build probes the private-VPN state and the socket's owner once.
  EXPECT_EQ(t.docker.count(kVpnProbe), 1u);
  EXPECT_EQ(t.docker.count(kSocketProbe), 1u);
  // The default zone, no pinned image and no Portal override: none of the three reasons to log
  // applies.
  EXPECT_TRUE(log_entries(t.data()).empty());

  // Someone widened both files; the next build keeps every secret and
  // narrows the files again.
  ::chmod(t.env_file().c_str(), 0644);
  ::chmod((t.data() / ".env").c_str(), 0666);
  // The secrets are read back from the file and the fake docker gives the same answers, so the
  // content comes out byte for byte the same. That takes the branch which only narrows the mode,
  // and the result is false although both modes change.
  const Result<bool> second = write_runtime_env(t.data(), t.env_file());
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
  EXPECT_EQ(read_text(t.env_file()), content);
  EXPECT_EQ(read_text(t.data() / ".env"), content);
  EXPECT_EQ(mode_of(t.env_file()), 0600u);
  EXPECT_EQ(mode_of(t.data() / ".env"), 0600u);
  // No temporary files stay behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(t.data())) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".env", ".env.dev"}));
}

TEST(WriteRuntimeEnv, KeepsHostPortLinesAndTheUsersOptOuts) {
  EnvTest t;
  ASSERT_TRUE(write_runtime_env(t.data(), t.env_file()).ok());
  // Serves as the base text below: later builds in this sandbox repeat it exactly, because its
  // secrets are kept once they are in the file.
  const std::string built = read_text(t.env_file());

  // Port lines alone make no difference.
  write_text(t.env_file(), built + "HTTP_PORT=8880\nAPI_PORT=5003\n");
  // The old text is compared after its host-port lines are removed, so it equals the new content
  // and the file isn't touched.
  Result<bool> r = write_runtime_env(t.data(), t.env_file());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_EQ(read_text(t.env_file()), built + "HTTP_PORT=8880\nAPI_PORT=5003\n");

  // Anything else is rebuilt; the port lines, the opt-outs and the secrets
  // stay; unknown lines go.
  write_text(t.env_file(),
             "HTTP_PORT=8880\nSTRAY=1\nQZ_TELEMETRY= off \n" + built + "QZ_LOCAL_ONLY=yes\nAPI_PORT=5003\n");
  r = write_runtime_env(t.data(), t.env_file());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  const std::string rebuilt = read_text(t.env_file());
  // The position found is that of the newline ending the last preserved line; adding 1 steps past
  // it, so the opt-outs land before the blank line that separates the sections. They follow the
  // order of kOptOutKeys and not that of the file, and " off " has lost its spaces.
  const std::string expected_content = [&] {
    std::string s = built;
    s.insert(s.find("\n\n# Derived") + 1, "QZ_LOCAL_ONLY=yes\nQZ_TELEMETRY=off\n");
    return s;
  }();
  // The old file had one port line at its top and one at its end. Both are gathered behind the new
  // content in the order in which they stood.
  EXPECT_EQ(rebuilt, expected_content + "HTTP_PORT=8880\nAPI_PORT=5003\n");
  // The mirror never carries port lines.
  EXPECT_EQ(read_text(t.data() / ".env"), expected_content);
  EXPECT_EQ(mode_of(t.env_file()), 0600u);
}

TEST(WriteRuntimeEnv, AFileThatCannotBeWrittenFails) {
  EnvTest t;
  // The folder is missing, not just the file. Reading treats that as an empty file, so the build
  // runs to its end and the failure comes from the write, with the path put in front of the
  // system's text.
  const fs::path env_file = t.sb.root() / "missing" / ".env.dev";
  const Result<bool> r = write_runtime_env(t.data(), env_file);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), fmt::format("Failed to write runtime env file at {}: No such file or directory (os error 2)",
                                   env_file.string()));
}

// Hostile stack files: rebuilt, each would lose the secrets it holds.
TEST(WriteRuntimeEnv, AFileThatCannotBeReadIsLeftAsItIs) {
  // Valid lines that the later rows build on, so the row's own flaw is what makes the load fail.
  const std::string secrets = "JWT_SECRET=j\nPOSTGRES_PASSWORD=p\nRABBITMQ_PASSWORD=r\n";
  const struct {
    const char* what;
    std::string text;  // the stack file's bytes, padded with zeros past 64 MiB when `oversized`
    bool oversized;
    // The part of the message between the path and the fixed advice that follows it.
    std::string why;
  } cases[] = {
      {"Latin-1 password",
       "JWT_SECRET=j\nPOSTGRES_PASSWORD=pa\xdf"
       "wort\n",
       false, "the POSTGRES_PASSWORD line is not valid UTF-8 text"},
      {"Latin-1 private-VPN key", secrets + "TAILSCALE_AUTHKEY=tskey-\xe9\n", false,
       "the TAILSCALE_AUTHKEY line is not valid UTF-8 text"},
      {"over 64 MiB", secrets, true, "file is larger than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvTest t;
    write_text(t.env_file(), c.text);
    // 64 << 20 is 67108864, the limit named in the message; one byte more is the smallest size
    // that is refused. Growing the file fills it with zeros behind the valid lines.
    if (c.oversized) fs::resize_file(t.env_file(), (64u << 20) + 1);
    // Taken before the call and compared after it: a new inode would mean the file was replaced, a
    // new modification time that it was written in place.
    struct stat before;
    ASSERT_EQ(::stat(t.env_file().c_str(), &before), 0);
    const Result<bool> r = write_runtime_env(t.data(), t.env_file());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Cannot read " + t.env_file().string() + ": " + c.why +
                             ". It holds the Hub's passwords and keys, so the Hub will not start rather than replace "
                             "them. Repair the file or restore it from a backup, then start the Hub again.");
    struct stat after;
    ASSERT_EQ(::stat(t.env_file().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // The oversized file isn't read back; its unchanged inode, size and time have to do.
    if (!c.oversized) {
      EXPECT_EQ(read_text(t.env_file()), c.text);
    }
    // The refusal returns before the mirror step, so no ".env" with fresh secrets appears beside
    // the file that was kept.
    EXPECT_FALSE(fs::exists(t.data() / ".env"));
    // Refused before any probe of the host.
    EXPECT_EQ(t.docker.count(), 0u);
  }
}

// A Latin-1 comment (with ".env" missing, so nothing else holds the
// secrets) costs only its own line.
TEST(WriteRuntimeEnv, ALatin1CommentKeepsEverySecretAndSetting) {
  EnvTest t;
  write_text(t.env_file(),
             "# mot de passe chang\xe9 le 3 mai\nJWT_SECRET=j\nPOSTGRES_PASSWORD=p\nRABBITMQ_PASSWORD=r\n"
             "TAILSCALE_AUTHKEY=tskey-1\nQZ_TELEMETRY=off\nHTTP_PORT=8880\n");
  const Result<bool> r = write_runtime_env(t.data(), t.env_file());
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string content = read_text(t.env_file());
  // HTTP_PORT takes another way than the rest: it isn't part of the built content but is copied
  // from the old text by append_host_port_lines.
  for (const auto& [key, value] : std::map<std::string, std::string>{{"JWT_SECRET", "j"},
                                                                     {"POSTGRES_PASSWORD", "p"},
                                                                     {"RABBITMQ_PASSWORD", "r"},
                                                                     {"TAILSCALE_AUTHKEY", "tskey-1"},
                                                                     {"QZ_TELEMETRY", "off"},
                                                                     {"HTTP_PORT", "8880"}}) {
    EXPECT_EQ(line_value(content, key), value) << key;
  }
  EXPECT_EQ(line_value(read_text(t.data() / ".env"), "POSTGRES_PASSWORD"), "p");
}

TEST(BuildRuntimeEnv, SecretsAreKeptUnlessPlaceholders) {
  const struct {
    // The second row shows that only the broker's password is compared with the default: the same
    // word is kept as POSTGRES_PASSWORD. The third shows that empty and blank values count as
    // missing, and that the comparison is exact, since "Qwoxl" with a capital stays.
    EnvMap env;
    std::map<std::string, std::string> kept;  // key: expected value ("" = freshly generated of that length)
    std::map<std::string, std::size_t> fresh;
  } cases[] = {
      {{{"JWT_SECRET", "j"}, {"POSTGRES_PASSWORD", "p"}, {"RABBITMQ_PASSWORD", "r"}},
       {{"JWT_SECRET", "j"}, {"POSTGRES_PASSWORD", "p"}, {"RABBITMQ_PASSWORD", "r"}},
       {}},
      {{{"POSTGRES_PASSWORD", "qwoxl"}, {"RABBITMQ_PASSWORD", "qwoxl"}},
       {{"POSTGRES_PASSWORD", "qwoxl"}},
       {{"JWT_SECRET", 128}, {"RABBITMQ_PASSWORD", 64}}},
      {{{"JWT_SECRET", ""}, {"POSTGRES_PASSWORD", "  "}, {"RABBITMQ_PASSWORD", "Qwoxl"}},
       {{"RABBITMQ_PASSWORD", "Qwoxl"}},
       {{"JWT_SECRET", 128}, {"POSTGRES_PASSWORD", 64}}},
  };
  for (const auto& c : cases) {
    EnvTest t;
    const std::string content = t.build(c.env);
    for (const auto& [key, value] : c.kept) EXPECT_EQ(line_value(content, key), value) << key;
    for (const auto& [key, length] : c.fresh) {
      const std::optional<std::string> v = line_value(content, key);
      ASSERT_TRUE(v) << key;
      // Doubled braces are literal in a format string, so for 128 the pattern becomes
      // [0-9a-f]{128}.
      EXPECT_TRUE(RE2::FullMatch(*v, fmt::format("[0-9a-f]{{{}}}", length))) << key << "=" << *v;
      EXPECT_NE(*v, "qwoxl");
    }
  }
}

// Three data folders in the sandbox: one with a tunnel registration beside
// it, one with it inside, one whose token is empty.
struct TunnelLayouts {
  // Each data folder gets a parent of its own. With a shared parent, the registration beside one
  // folder would also be found for the other two.
  fs::path beside, inside, empty_token;
  explicit TunnelLayouts(const fs::path& root)
      : beside(root / "beside" / "hub"), inside(root / "inside" / "hub"), empty_token(root / "empty" / "hub") {
    write_text(beside.parent_path() / "tunnel" / "token", "t");
    write_text(beside.parent_path() / "tunnel" / "registration.json", "{}");
    write_text(inside / "tunnel" / "token", "t");
    write_text(inside / "tunnel" / "registration.json", "{}");
    // A complete registration but for the token's content, which shows that the mere presence of
    // both files isn't enough.
    write_text(empty_token.parent_path() / "tunnel" / "token", "");
    write_text(empty_token.parent_path() / "tunnel" / "registration.json", "{}");
  }
};

TEST(BuildRuntimeEnv, ComposeProfiles) {
  // With none, ROOT_FOLDER_HOST stays unset. compose_profiles then looks for no tunnel at all and
  // drops a "cloudflare" that the old file listed.
  enum class Root { none, beside, beside_slash, beside_quoted_slashes, inside, empty_token };
  const struct {
    // In " gpu, private-vpn,gpu,," the pieces are trimmed and the repeat and the empty ones
    // dropped, leaving gpu and private-vpn; a probe exit of 1 then removes the second. Profiles
    // already listed keep their place, and new ones are appended with private-vpn before
    // cloudflare, as the row with the inside layout shows.
    EnvMap env;
    Root root;
    int vpn_probe_exit;
    std::optional<std::string> profiles;
    // Zero where an auth key is among the entries, because a key settles the question before a
    // container is started.
    std::size_t vpn_probes;
  } cases[] = {
      {{{"COMPOSE_PROFILES", " gpu, private-vpn,gpu,,"}}, Root::none, 1, "gpu", 1},
      {{{"COMPOSE_PROFILES", " gpu, private-vpn,gpu,,"}, {"TAILSCALE_AUTHKEY", "tskey-1"}},
       Root::none,
       1,
       "gpu,private-vpn",
       0},
      {{{"HEADSCALE_PREAUTH_KEY", "hk"}}, Root::none, 1, "private-vpn", 0},
      {{}, Root::none, 0, "private-vpn", 1},
      {{}, Root::none, 1, std::nullopt, 1},
      {{{"COMPOSE_PROFILES", ",,"}}, Root::none, 1, std::nullopt, 1},
      {{{"COMPOSE_PROFILES", "cloudflare,gpu,cloudflare"}}, Root::none, 1, "gpu", 1},
      {{{"COMPOSE_PROFILES", "cloudflare,gpu"}}, Root::beside, 1, "cloudflare,gpu", 1},
      // Compose mounts "${ROOT_FOLDER_HOST}/../tunnel": beside the folder,
      // whatever it ends in.
      {{}, Root::beside_slash, 1, "cloudflare", 1},
      {{}, Root::beside_quoted_slashes, 1, "cloudflare", 1},
      {{{"COMPOSE_PROFILES", "gpu"}}, Root::inside, 0, "gpu,private-vpn,cloudflare", 1},
      {{}, Root::empty_token, 1, std::nullopt, 1},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    EnvTest t(c.vpn_probe_exit);
    const TunnelLayouts layouts(t.sb.root() / "roots");
    EnvMap env = c.env;
    if (c.root == Root::beside) env["ROOT_FOLDER_HOST"] = layouts.beside.string();
    if (c.root == Root::beside_slash) env["ROOT_FOLDER_HOST"] = layouts.beside.string() + "/";
    // The slashes stand inside the quotes, so they can be cut only if the closing quote is
    // recognised and put aside first.
    if (c.root == Root::beside_quoted_slashes) env["ROOT_FOLDER_HOST"] = "\"" + layouts.beside.string() + "//\"";
    if (c.root == Root::inside) env["ROOT_FOLDER_HOST"] = layouts.inside.string();
    if (c.root == Root::empty_token) env["ROOT_FOLDER_HOST"] = layouts.empty_token.string();
    const std::string content = t.build(env);
    EXPECT_EQ(line_value(content, "COMPOSE_PROFILES"), c.profiles);
    EXPECT_EQ(t.docker.count(kVpnProbe), c.vpn_probes);
  }
}

TEST(BuildRuntimeEnv, RootFolderHostLosesItsTrailingSlashes) {
  // The cut stops before the path becomes empty: "//" ends as "/", and a quoted "/" keeps its
  // slash because the quote and one character have to remain. A lone quote isn't a quoted value
  // and passes through unchanged.
  const struct {
    std::optional<std::string> stored;
    std::string written;
  } cases[] = {
      {"/Users/me/hub/", "/Users/me/hub"},
      {"/Users/me/hub///", "/Users/me/hub"},
      {"/Users/me/hub", "/Users/me/hub"},
      {"\"/Users/me/a b/\"", "\"/Users/me/a b\""},
      {"'/Users/me/hub//'", "'/Users/me/hub'"},
      {"/", "/"},
      {"//", "/"},
      {"\"/\"", "\"/\""},
      {"\"", "\""},
      {std::nullopt, ""},  // the data folder itself
  };
  for (const auto& c : cases) {
    EnvTest t;
    EnvMap env;
    if (c.stored) env["ROOT_FOLDER_HOST"] = *c.stored;
    // Without a stored value the data folder's own path is written, which varies by sandbox and so
    // can't stand in the table.
    EXPECT_EQ(line_value(t.build(env), "ROOT_FOLDER_HOST"), c.stored ? c.written : t.data().string())
        << c.stored.value_or("(none)");
  }
}

TEST(BuildRuntimeEnv, ImagePins) {
  const std::string repo(HUB_IMAGE_REPOSITORY);
  const std::string build_image = repo + ":0.3.9";
  // The rows are chosen around release 0.3.9. With another release, "newer" and "older" would mean
  // something else, so the test stops here instead of failing row by row.
  ASSERT_EQ(default_hub_image(), build_image);
  const struct {
    // A pin survives only with this build's repository, a full release version and a higher
    // number. So v0.3.9 falls back as equal, 0.3.9-rc.1 as a pre-release that sorts before 0.3.9,
    // and 0.4 as incomplete. Quotes or a "v" around a valid newer pin are removed, and that change
    // alone is enough for a log entry.
    std::string raw;  // "" = no entry
    std::string image;
    std::string version;
    std::optional<std::string> reason;  // of the log entry
  } cases[] = {
      {"", build_image, "0.3.9", std::nullopt},
      {repo + ":v0.4.0", repo + ":0.4.0", "0.4.0", "normalized pin"},
      {repo + ":0.4.0", repo + ":0.4.0", "0.4.0", std::nullopt},
      {"\"" + repo + ":0.4.0\"", repo + ":0.4.0", "0.4.0", "normalized pin"},
      {repo + ":1.0.0-rc.1", repo + ":1.0.0-rc.1", "1.0.0-rc.1", std::nullopt},
      {repo + ":v0.3.9", build_image, "0.3.9", "desktop build default"},
      {repo + ":0.3.8", build_image, "0.3.9", "desktop build default"},
      {repo + ":0.3.9-rc.1", build_image, "0.3.9", "desktop build default"},
      {repo + ":latest", build_image, "0.3.9", "desktop build default"},
      {repo + ":0.4", build_image, "0.3.9", "desktop build default"},
      {repo, build_image, "0.3.9", "desktop build default"},
      {"other.example/tarvex/qz-hub:0.9.0", build_image, "0.3.9", "desktop build default"},
      {build_image, build_image, "0.3.9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EnvTest t;
    EnvMap env;
    if (!c.raw.empty()) env["QZ_HUB_IMAGE"] = c.raw;
    const std::string content = t.build(env);
    EXPECT_EQ(line_value(content, "QZ_HUB_IMAGE"), c.image);
    // The version is taken from the chosen image and not from the raw pin, so both lines have to
    // name the same release.
    EXPECT_EQ(line_value(content, "QZ_HUB_VERSION"), c.version);
    std::vector<std::string> expected;
    if (c.reason) {
      expected.push_back(
          fmt::format("hub.start: Superseding pinned stack image {} with {} ({}).", c.raw, c.image, *c.reason));
    }
    EXPECT_EQ(log_entries(t.data()), expected);
  }
}

TEST(BuildRuntimeEnv, ZoneSwitchesAndReportingLines) {
  // Keeps its {} for the zone of each row. As the text is put together at run time, it needs
  // fmt::runtime where it is used.
  const std::string learned = "Keeping the zone this Hub learned from its Portal: DOMAIN={} (this build's default is " +
                              std::string(DEFAULT_DOMAIN) + ").";
  const struct {
    EnvMap env;
    // A none asks for the line to be absent. The two switches differ in strictness: "TRUE" turns
    // on HUB_ALLOW_FOREIGN_DEVICE_ID, where case is ignored, but not
    // TAILSCALE_SERVE_USER_DISABLED. An opt-out keeps its value uninterpreted, so "0" is written
    // back, while an empty one is dropped.
    std::vector<std::pair<std::string, std::optional<std::string>>> lines;
    std::vector<std::string> log;
  } cases[] = {
      {{{"DOMAIN", "EXAMPLE.com"}}, {{"DOMAIN", std::string(DEFAULT_DOMAIN)}}, {}},
      {{{"DOMAIN", "''"}}, {{"DOMAIN", std::string(DEFAULT_DOMAIN)}}, {}},
      {{{"DOMAIN", "Quorvel.LocalHost"}}, {{"DOMAIN", std::string(DEFAULT_DOMAIN)}}, {}},
      {{{"DOMAIN", "\"zone.example.org\""}},
       {{"DOMAIN", "zone.example.org"}},
       {"hub.start: " + fmt::format(fmt::runtime(learned), "zone.example.org")}},
      {{{"DOMAIN", std::string(DEFAULT_DOMAIN)}}, {{"DOMAIN", std::string(DEFAULT_DOMAIN)}}, {}},
      {{{"HUB_ALLOW_FOREIGN_DEVICE_ID", "\"TRUE\""}, {"TAILSCALE_SERVE_USER_DISABLED", "TRUE"}},
       {{"HUB_ALLOW_FOREIGN_DEVICE_ID", "true"}, {"TAILSCALE_SERVE_USER_DISABLED", std::nullopt}},
       {}},
      {{{"HUB_ALLOW_FOREIGN_DEVICE_ID", "yes"}, {"TAILSCALE_SERVE_USER_DISABLED", "'true'"}},
       {{"HUB_ALLOW_FOREIGN_DEVICE_ID", std::nullopt}, {"TAILSCALE_SERVE_USER_DISABLED", "true"}},
       {}},
      {{{"SENTRY_DESKTOP_DSN", "https://k@errors.example/1"}, {"SENTRY_DSN", "https://k@errors.example/2"}},
       {{"SENTRY_DESKTOP_DSN", "https://k@errors.example/1"}, {"SENTRY_DSN", "https://k@errors.example/2"}},
       {}},
      {{{"QZ_LOCAL_ONLY", ""}, {"QZ_TELEMETRY", "0"}}, {{"QZ_LOCAL_ONLY", std::nullopt}, {"QZ_TELEMETRY", "0"}}, {}},
      {{{"DEVICE_ID", "C02XK1ABCD12"}, {"ROOT_FOLDER_HOST", "/Users/me/hub"}},
       {{"DEVICE_ID", "C02XK1ABCD12"}, {"ROOT_FOLDER_HOST", "/Users/me/hub"}},
       {}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EnvTest t;
    const std::string content = t.build(cases[i].env);
    for (const auto& [key, value] : cases[i].lines) EXPECT_EQ(line_value(content, key), value) << key;
    // Compares the whole log, so a row with an empty list also shows that an ignored or default
    // zone is passed over in silence.
    EXPECT_EQ(log_entries(t.data()), cases[i].log);
  }
}

TEST(BuildRuntimeEnv, PortalOverrideIsUsedAndLoggedAtEveryBuild) {
  EnvTest t;
  // The file itself isn't created: build_runtime_env gets the endpoint ready-made and uses this
  // path only in its log text.
  const fs::path file = t.sb.home() / ".config/zorvane.app.hub/portal-url-override";
  const PortalEndpoint accepted{"https://portal.staging.example", file, std::nullopt};
  // A refused override already carries the built-in URL; the error text only decides which of the
  // two messages is logged.
  const PortalEndpoint refused{std::string(PORTAL_URL), file, "it is not https"};
  EXPECT_EQ(line_value(t.build({}, accepted), "QZ_CLOUD_URL"), "https://portal.staging.example");
  EXPECT_EQ(line_value(t.build({}, refused), "QZ_CLOUD_URL"), std::string(PORTAL_URL));
  (void)t.build({}, default_portal_endpoint());
  // Three builds but two entries, since the default endpoint has no override path.
  EXPECT_EQ(log_entries(t.data()),
            (std::vector<std::string>{
                fmt::format("hub.portal: Portal URL override active: QZ_CLOUD_URL=https://portal.staging.example from "
                            "{} (this build's Portal is {}).",
                            file.string(), PORTAL_URL),
                fmt::format("hub.portal: Ignoring the Portal URL override in {}: it is not https. Using this build's "
                            "Portal {}.",
                            file.string(), PORTAL_URL)}));
}

TEST(BuildRuntimeEnv, SecretsNeverReachTheLog) {
  EnvTest t;
  // The zone and the foreign image are there to make the build write log entries. Without them the
  // log would be empty and the search for secrets would prove nothing.
  const EnvMap env = {{"JWT_SECRET", "jwt-secret-value"},
                      {"POSTGRES_PASSWORD", "pg-secret-value"},
                      {"TAILSCALE_AUTHKEY", "tskey-secret-value"},
                      {"DOMAIN", "zone.example.org"},
                      {"QZ_HUB_IMAGE", "other/image:1"}};
  (void)t.build(env);
  const std::string log = read_text(desktop_log_path(t.data()));
  EXPECT_FALSE(log.empty());
  for (const char* secret : {"jwt-secret-value", "pg-secret-value", "tskey-secret-value"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST(PrivateVpnConfigured, RemembersItsAnswerUntilTheFileChanges) {
  // Exit 0 makes the first answer true, so that the later change to false can be seen.
  EnvTest t(0);
  const fs::path env_file = default_env_path();
  // The file doesn't exist yet. Its missing modification time is a cache key like any other: two
  // missing times compare equal, so the second call is answered without a container.
  EXPECT_TRUE(private_vpn_configured());
  EXPECT_TRUE(private_vpn_configured());
  EXPECT_EQ(t.docker.count(kVpnProbe), 1u);

  // The file appears: a new answer from its keys, without a container.
  write_text(env_file, "TAILSCALE_AUTHKEY=\n");
  // Changes the answer of the VPN rule, the first one registered. With the old exit code, a fresh
  // probe would give the same result as the remembered one.
  t.docker.edit([](nlohmann::json& s) { s["rules"][0]["responses"] = nlohmann::json::array({{{"exit", 1}}}); });
  EXPECT_FALSE(private_vpn_configured());
  // An empty key counts as no key, so the changed file leads to a second container run.
  EXPECT_EQ(t.docker.count(kVpnProbe), 2u);

  write_text(env_file, "HEADSCALE_PREAUTH_KEY=hk\n");
  // Leaves the access time alone and sets the modification time to a fixed moment long past. Two
  // writes in quick succession could otherwise get the same timestamp, and the cache would keep
  // its old answer.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, env_file.c_str(), times, 0), 0);
  EXPECT_TRUE(private_vpn_configured());
  EXPECT_TRUE(private_vpn_configured());
  EXPECT_EQ(t.docker.count(kVpnProbe), 2u);

  // build_runtime_env neither reads nor fills the cache.
  (void)t.build({});
  // The key stands in the file, but build looks only at the entries it is given. These are empty,
  // so it runs the probe itself.
  EXPECT_EQ(t.docker.count(kVpnProbe), 3u);
  EXPECT_TRUE(private_vpn_configured());
  EXPECT_EQ(t.docker.count(kVpnProbe), 3u);
}

// A reader that opened the file before a rewrite still reads the whole old
// content: the rewrite replaced the file instead of truncating it, so no
// moment exists at which the path holds part of it.
TEST(WriteRuntimeEnv, ReplacesTheFilesInsteadOfRewritingThemInPlace) {
  EnvTest t;
  write_text(t.env_file(), "JWT_SECRET=old\n");
  write_text(t.data() / ".env", "JWT_SECRET=old\n");
  // Opened before the rewrite, these descriptors stay tied to the old inodes whatever the paths
  // name later.
  const int env_fd = ::open(t.env_file().c_str(), O_RDONLY | O_CLOEXEC);
  const int mirror_fd = ::open((t.data() / ".env").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(env_fd, 0);
  ASSERT_GE(mirror_fd, 0);
  const Result<bool> r = write_runtime_env(t.data(), t.env_file());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  for (const int fd : {env_fd, mirror_fd}) {
    // One byte less than the buffer is read, so the text stays zero-terminated. "JWT_SECRET=old"
    // and its newline make 15 bytes; a file rewritten in place would show its new, longer content
    // here.
    char buf[64] = {};
    EXPECT_EQ(::pread(fd, buf, sizeof buf - 1, 0), 15);
    EXPECT_STREQ(buf, "JWT_SECRET=old\n");
    ::close(fd);
  }
  EXPECT_EQ(line_value(read_text(t.env_file()), "JWT_SECRET"), "old");
}

// Kills a process that keeps rewriting .env.dev at random moments: the file
// is always one of the two complete versions, and the secrets never change.
TEST(WriteRuntimeEnv, AKilledWriterLeavesTheOldOrTheNewFile) {
  EnvTest t;
  const fs::path override_file = t.sb.home() / ".config/zorvane.app.hub/portal-url-override";
  fs::create_directories(override_file.parent_path());
  // The alternating URL changes QZ_CLOUD_URL in each round. With the same URL the content would be
  // equal and the writer would skip the very replacement under test.
  const std::string urls[2] = {"https://portal-a.example.net", "https://portal-b.example.net"};
  // Most of each round should be spent writing, so that the kills land
  // there: a large key of the private VPN (which also spares the container
  // probe) and a `docker` that answers the socket probe at once.
  write_text(t.env_file(), "TAILSCALE_AUTHKEY=tskey-" + std::string(16 << 10, 'k') + "\nHTTP_PORT=8880\n");
  fs::remove(t.sb.bin() / "docker");
  // Prints the same answer for whatever command it gets, which suffices because the key in the
  // file leaves only the socket probe.
  t.sb.add_program("docker", "#!/bin/sh\necho 501:20\n");
  std::string versions[2];
  const auto started = std::chrono::steady_clock::now();
  // The first pass generates the secrets and the second finds them in the file. From then on each
  // URL gives one fixed text, so the later rounds can compare whole files.
  for (int i : {0, 1}) {
    ASSERT_TRUE(write_file_atomic(override_file, urls[i] + "\n", 0644).ok());
    ASSERT_TRUE(write_runtime_env(t.data(), t.env_file()).ok());
    versions[i] = read_text(t.env_file());
  }
  // The average time of the two passes, used to scale the kill delays to the speed of the machine.
  const auto one_round =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started) / 2;
  // Preconditions of the rounds below: the URL really reached the file, the secrets didn't change
  // with it, and the port line was carried over.
  ASSERT_NE(versions[0], versions[1]);
  ASSERT_EQ(line_value(versions[0], "JWT_SECRET"), line_value(versions[1], "JWT_SECRET"));
  ASSERT_NE(versions[0].find("HTTP_PORT=8880\n"), std::string::npos);

  // Kill moments spread over the first few rewrites of each writer.
  std::mt19937 rng(std::random_device{}());
  // If a round took 3000 microseconds, the delays would run from 0 to 6000, from before the first
  // write to about the end of the second.
  std::uniform_int_distribution<long> delay_us(0, 2 * one_round.count());
  for (int round = 0; round < 12; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Has no exit, so the child can end only by a signal and never runs the destructors or the
      // test runner's remaining code it inherited. The override is replaced atomically as well,
      // since a half-written URL would lead to a third version.
      for (unsigned i = 0;; ++i) {
        (void)write_file_atomic(override_file, urls[i % 2] + "\n", 0644);
        (void)write_runtime_env(t.data(), t.env_file());
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    // Waits until the writer is really gone, so nothing can change the files while they are read
    // below.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string now = read_text(t.env_file());
    EXPECT_TRUE(now == versions[0] || now == versions[1]) << "round " << round << ": " << now.size() << " bytes";
    // The mirror is written after .env.dev, so a kill between the two leaves them at different
    // URLs. Each is therefore checked by itself, the mirror against the versions without their
    // port lines.
    const std::string mirror = read_text(t.data() / ".env");
    EXPECT_TRUE(mirror == strip_host_port_lines(versions[0]) || mirror == strip_host_port_lines(versions[1]))
        << "round " << round << ": mirror of " << mirror.size() << " bytes";
  }
  EXPECT_EQ(mode_of(t.env_file()), 0600u);
}

}  // namespace
}  // namespace qz
