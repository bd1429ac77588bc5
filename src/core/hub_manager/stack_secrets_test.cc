#include "core/hub_manager/stack_secrets.h"

#include <gtest/gtest.h>

#include "core/platform/paths.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

// What Docker Compose 2.40 gives the containers for POSTGRES_PASSWORD from
// each raw value (as the env-file reader keeps it), checked against
// `docker compose config` with HOME set and NOPE unset.
TEST(ComposeEnvValue, ReadsTheLineAsComposeDoes) {
  test::Sandbox sb;
  sb.set_env("HOME", "/home/u");
  sb.set_env("NOPE", std::nullopt);
  sb.set_env("POSTGRES_PASSWORD", std::nullopt);
  const struct {
    std::string raw;
    std::optional<std::string> want;  // nothing: undecided
  } cases[] = {
      {"plain", "plain"},
      {"a #b", "a"},
      {"a#b", "a#b"},
      {"a\t#b", "a\t#b"},
      {"#abc", "#abc"},
      {"'sq$x #y'", "sq$x #y"},
      {"'a\\nb'", "a\\nb"},
      {R"("dq\"x\\y\n")", "dq\"x\\y\n"},
      {R"("a\qb")", "a\\qb"},
      {R"("a\'b")", "a\\'b"},
      {R"("a\$b")", "a$b"},
      {"\"x\" #c", "x"},
      {"\"a\"b", "a"},
      {"\" sp \"", " sp "},
      {"\"quoted$pw #x\"", "quoted #x"},
      {"a$$b", "a$b"},
      {"\"a$$b\"", "a$b"},
      {"a\\nb\\\\c", "a\\nb\\\\c"},
      {"$", "$"},
      {"a$-b", "a$-b"},
      {"$1abc", "$1abc"},
      {"${HOME}x", "/home/ux"},
      {"$HOME", "/home/u"},
      {"a${NOPE}b", "ab"},
      {"${NOPE:-def}x", "defx"},
      {"${NOPE-d}", "d"},
      {"${HOME:+alt}", "alt"},
      {"${HOME+alt}", "alt"},
      {"x\"y", "x\"y"},
      {"Sekr3t${oops", std::nullopt},    // Compose refuses the file
      {"\"unterminated", std::nullopt},  // continues on the next line for Compose
      {"'unterminated", std::nullopt},
      {"${NOPE:?boom}", std::nullopt},
      {"${1abc}", std::nullopt},
      {"a${NOPE:-${HOME}}", std::nullopt},
      {"$OTHER_KEY", std::nullopt},  // a key of the file: the order of the lines decides
      {R"("\x41")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const EnvMap env{{"POSTGRES_PASSWORD", c.raw}, {"OTHER_KEY", "v"}};
    const std::optional<ComposeValue> read = compose_env_value(env, "POSTGRES_PASSWORD");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->value, c.want);
    // The reason never quotes the value: it is a secret.
    EXPECT_EQ(read->undecided_because.find("oops"), std::string::npos);
    EXPECT_EQ(read->undecided_because.empty(), c.want.has_value()) << read->undecided_because;
  }
  EXPECT_FALSE(compose_env_value({}, "POSTGRES_PASSWORD").has_value());

  // The process environment wins over the file in Compose.
  sb.set_env("POSTGRES_PASSWORD", "from-env");
  const std::optional<ComposeValue> shadowed = compose_env_value({{"POSTGRES_PASSWORD", "file"}}, "POSTGRES_PASSWORD");
  ASSERT_TRUE(shadowed.has_value());
  EXPECT_FALSE(shadowed->value.has_value());
  EXPECT_EQ(shadowed->undecided_because, "POSTGRES_PASSWORD set in the environment");
}

TEST(SecretKeys, OneRule) {
  for (std::string_view key :
       {"POSTGRES_PASSWORD", "RABBITMQ_PASSWORD", "JWT_SECRET", "TAILSCALE_AUTHKEY", "HEADSCALE_PREAUTH_KEY",
        "OMLX_API_KEY", "VLLM_API_KEY", "SENTRY_DSN", "TUNNEL_TOKEN", "db_passwd"}) {
    EXPECT_TRUE(is_secret_env_key(key)) << key;
  }
  for (std::string_view key : {"DOMAIN", "API_PORT", "ROOT_FOLDER_HOST", "QZ_HUB_IMAGE", "KEYBOARD", "DEVICE_ID"}) {
    EXPECT_FALSE(is_secret_env_key(key)) << key;
  }
}

TEST(RedactSecretValues, EveryPrintedForm) {
  const std::vector<std::string> secrets = {"Sekr3t${oops", "it's \"q\"\\", "ab"};
  const struct {
    std::string text, want;
  } cases[] = {
      {R"(failed to read /d/.env.dev: Invalid template: "Sekr3t${oops")",
       R"(failed to read /d/.env.dev: Invalid template: "[redacted]")"},
      {"P: Sekr3t$${oops", "P: [redacted]"},                         // Compose's own "$$"
      {R"({"P":"it's \"q\"\\"})", R"({"P":"[redacted]"})"},          // JSON or Go quoting
      {"PGPASSWORD='it'\\''s \"q\"\\'", "PGPASSWORD='[redacted]'"},  // the shell's
      {"PASSWORD 'it''s \"q\"\\';", "PASSWORD '[redacted]';"},       // SQL's
      {"ab abc [redacted]", "[redacted] [redacted]c [redacted]"},
      {"nothing here", "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secret_values(c.text, secrets), c.want) << c.text;
  // A blank value is no secret.
  EXPECT_EQ(redact_secret_values("a b", {"", " "}), "a b");
}

TEST(ChildOutputSummary, RedactsTheStackFilesBeforeCutting) {
  test::Sandbox sb;
  test::write_text(default_env_path(), "POSTGRES_PASSWORD=\"pw$$1 #x\"\nDOMAIN=example.org\n");
  test::write_text(hub_data_dir() / ".env", "JWT_SECRET=jwt-from-mirror\n");
  EXPECT_EQ(child_output_summary("got pw$1 #x", "jwt-from-mirror at example.org"),
            "stdout: got [redacted] | stderr: [redacted] at example.org");
  EXPECT_EQ(child_output_summary("", "raw \"pw$$1 #x\""), "raw [redacted]");
  // A long output is cut after redaction: no head of a secret survives.
  const std::string filler(49995, '.');  // the cut falls inside the secret
  EXPECT_EQ(child_output_summary(filler + "jwt-from-mirror", "").find("jwt"), std::string::npos);
}

}  // namespace
}  // namespace qz
