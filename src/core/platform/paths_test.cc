/*
 * Checks how paths are derived from environment variables and from given paths, and what counts as
 * a tunnel registration. Tests that touch the environment or the disk first make a Sandbox and set
 * variables through it. The path functions read the environment at each call, so a change shows at
 * the next expectation.
 */
#include "core/platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::Sandbox;
using test::write_text;

TEST(HubDataDir, FollowsTheDataHomeAndHome) {
  Sandbox sb;
  EXPECT_EQ(hub_data_dir(), sb.home() / ".local/share/quorvel-hub");
  sb.set_env("XDG_DATA_HOME", "/srv/data");
  EXPECT_EQ(hub_data_dir(), fs::path("/srv/data/quorvel-hub"));
  sb.set_env("XDG_DATA_HOME", "relative/ignored");
  EXPECT_EQ(hub_data_dir(), sb.home() / ".local/share/quorvel-hub");
  sb.set_env("XDG_DATA_HOME", std::nullopt);
  sb.set_env("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(app_config_dir(), sb.home() / ".config");
  // An empty HOME falls back to the password database, never to "".
  sb.set_env("HOME", "");
  EXPECT_FALSE(home_dir().empty());
  // The second form is what the "." of a missing home folder turns into.
  EXPECT_TRUE(hub_data_dir().is_absolute() || hub_data_dir() == fs::path("./quorvel-hub"));
}

TEST(HubPaths, DefaultsInsideTheDataFolder) {
  Sandbox sb;
  const HubPaths p = default_hub_paths(hub_data_dir());
  EXPECT_EQ(p.compose_file, hub_data_dir() / "docker-compose.prod.yml");
  EXPECT_EQ(p.env_file, hub_data_dir() / ".env.dev");
  EXPECT_EQ(default_env_path(), p.env_file);
  EXPECT_EQ(desktop_log_path("/b"), fs::path("/b/logs/desktop.log"));
  EXPECT_EQ(pinned_engine_path("/d"), fs::path("/d/state/docker-engine.json"));
}

TEST(StackDevMode, AcceptsTheUsualYesWords) {
  Sandbox sb;
  const struct {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{std::nullopt, false}, {"1", true}, {" TRUE ", true}, {"On", true},   {"yes", true},
               {"0", false},          {"", false}, {"y", false},     {"\xff", false}};
  // " TRUE " passes because it is trimmed and lower-cased to "true" before the comparison; "\xff"
  // is refused earlier, by the UTF-8 check.
  for (const auto& c : cases) {
    sb.set_env("QZ_HUB_STACK_DEV", c.value);
    EXPECT_EQ(is_stack_dev_mode(), c.on) << c.value.value_or("<unset>");
  }
}

TEST(TunnelDir, BesideThePathNotInside) {
  EXPECT_EQ(tunnel_dir("/a/b/quorvel-hub"), fs::path("/a/b/tunnel"));
  // The root is its own parent, so here the folder goes inside the path.
  EXPECT_EQ(tunnel_dir("/"), fs::path("/tunnel"));
}

TEST(TunnelRegistration, NeedsNonEmptyTokenAndRegistrationFile) {
  Sandbox sb;
  const fs::path t = sb.root() / "tunnel";
  fs::create_directories(t);
  EXPECT_FALSE(has_tunnel_registration(t));
  write_text(t / "registration.json", "");
  write_text(t / "token", "");
  EXPECT_FALSE(has_tunnel_registration(t));  // empty token
  write_text(t / "token", "x");
  EXPECT_TRUE(has_tunnel_registration(t));  // one byte, empty registration
  fs::remove(t / "registration.json");
  EXPECT_FALSE(has_tunnel_registration(t));
  // A folder passes stat and the minimum size of 0, so only the regular-file check turns it down.
  fs::create_directory(t / "registration.json");
  EXPECT_FALSE(has_tunnel_registration(t));  // a folder
}

TEST(PathArg, LossyAndTrimmed) {
  EXPECT_EQ(path_arg(" /a b/c\n"), "/a b/c");
  // The byte 0xFF never occurs in valid UTF-8, so it becomes the replacement character.
  EXPECT_EQ(path_arg("/x\xff"), "/x\uFFFD");
}

}  // namespace
}  // namespace qz
