#include "core/hub_manager/traefik_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace qz {
namespace {

using test::mode_of;

using test::read_text;
using test::Sandbox;
using test::write_text;


TEST(TraefikFiles, FirstRunWritesEverythingSecondChangesNothing) {
  Sandbox sb;
  sb.set_env("ACME_EMAIL", "ops@corp.test");
  ::umask(022);
  const fs::path d = sb.root() / "data";
  auto first = write_traefik_runtime(d);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first->changed);
  EXPECT_FALSE(first->repaired_conflicting_paths);
  const fs::path root = d / "state/traefik";
  const std::string static_yml = read_text(root / "config/traefik.yml");
  EXPECT_NE(static_yml.find("email: \"ops@corp.test\""), std::string::npos);
  EXPECT_EQ(static_yml.find("{{"), std::string::npos);
  EXPECT_NE(static_yml.find("\"10.128.0.3/32\" # edge hop: cloudflared\n"), std::string::npos);
  EXPECT_NE(static_yml.find("\"10.128.0.4/32\" # edge hop: hub-tailscale\n"), std::string::npos);
  EXPECT_EQ(read_text(root / "dynamic/dynamic.yml"), TRAEFIK_DYNAMIC_TEMPLATE);
  EXPECT_EQ(read_text(root / "acme_storage.json"), "{}");
  EXPECT_EQ(mode_of(root / "acme_storage.json"), 0600u);
  EXPECT_EQ(mode_of(root / "config/traefik.yml"), 0644u);
  EXPECT_TRUE(fs::is_directory(root / "tls"));

  auto second = write_traefik_runtime(d);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->changed);
  EXPECT_FALSE(second->repaired_conflicting_paths);
}

TEST(TraefikFiles, TemplatesNeverHoldADoubleOpeningBraceOnceRendered) {
  EXPECT_EQ(TRAEFIK_DYNAMIC_TEMPLATE.find("{{"), std::string_view::npos);
  EXPECT_EQ(render_traefik_static(ACME_EMAIL_PLACEHOLDER).find("{{"), std::string::npos);
  // Both lines that name the Hub container carry the tag the backend rewrites.
  std::size_t tagged = 0;
  for (std::size_t at = 0; (at = TRAEFIK_DYNAMIC_TEMPLATE.find("qz-hub:5002", at)) != std::string_view::npos; ++at) {
    const std::size_t eol = TRAEFIK_DYNAMIC_TEMPLATE.find('\n', at);
    EXPECT_EQ(TRAEFIK_DYNAMIC_TEMPLATE.substr(eol - 15, 15), "# hub container");
    ++tagged;
  }
  EXPECT_EQ(tagged, 2u);
}

TEST(TraefikFiles, RepairsPathsInTheWrongShape) {
  Sandbox sb;
  const fs::path d = sb.root() / "data";
  const fs::path root = d / "state/traefik";
  const struct {
    const char* name;
    void (*setup)(const fs::path& root);
    bool repaired;
    bool changed;
  } cases[] = {
      {"traefik.yml is a folder",
       [](const fs::path& r) {
         fs::remove(r / "config/traefik.yml");
         fs::create_directories(r / "config/traefik.yml/x");
       }, true, true},
      {"tls is a file", [](const fs::path& r) {
         fs::remove(r / "tls");
         write_text(r / "tls", "x");
       }, true, true},
      {"dynamic.yml is blank", [](const fs::path& r) { write_text(r / "dynamic/dynamic.yml", " \n\n\t\r\f"); }, false,
       true},
      {"acme is a folder", [](const fs::path& r) {
         fs::remove(r / "acme_storage.json");
         fs::create_directories(r / "acme_storage.json");
       }, true, true},
      // Last, so that the check after the loop sees its file.
      {"dynamic.yml has content", [](const fs::path& r) { write_text(r / "dynamic/dynamic.yml", "# mine\n"); }, false,
       false},
  };
  for (const auto& c : cases) {
    fs::remove_all(d);
    ASSERT_TRUE(write_traefik_runtime(d).ok());
    c.setup(root);
    auto r = write_traefik_runtime(d);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->repaired_conflicting_paths, c.repaired) << c.name;
    EXPECT_EQ(r->changed, c.changed) << c.name;
    EXPECT_TRUE(fs::is_directory(root / "tls")) << c.name;
    EXPECT_TRUE(fs::is_regular_file(root / "config/traefik.yml")) << c.name;
  }
  EXPECT_EQ(read_text(root / "dynamic/dynamic.yml"), "# mine\n");
}

TEST(TraefikFiles, ExistingJsonFileKeepsContentAndMode) {
  Sandbox sb;
  const fs::path f = sb.root() / "acme.json";
  write_text(f, "not even json");
  ::chmod(f.c_str(), 0644);
  auto r = ensure_json_file(f, true);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->changed);
  EXPECT_EQ(mode_of(f), 0644u);
  EXPECT_EQ(read_text(f), "not even json");
}

TEST(TraefikFiles, ErrorsNameThePath) {
  Sandbox sb;
  // The data folder is a file: the first folder cannot be made.
  write_text(sb.root() / "data", "x");
  auto r = write_traefik_runtime(sb.root() / "data");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to create directory " + (sb.root() / "data/state/traefik").string() + ": ", 0), 0u)
      << r.error();
}

TEST(TraefikRecreateMarker, WriteReadClear) {
  Sandbox sb;
  const fs::path d = sb.root();
  EXPECT_FALSE(traefik_recreate_required(d));
  EXPECT_TRUE(clear_traefik_recreate_required(d).ok());
  ASSERT_TRUE(mark_traefik_recreate_required(d).ok());
  EXPECT_EQ(read_text(d / ".traefik-recreate-required"),
            "Traefik container must be recreated before the next startup.\n");
  EXPECT_EQ(read_text(d / ".traefik-recreate-required").size(), 61u);
  EXPECT_TRUE(traefik_recreate_required(d));
  EXPECT_TRUE(clear_traefik_recreate_required(d).ok());
  EXPECT_FALSE(traefik_recreate_required(d));
}

TEST(TraefikRecreateMarker, NoSuchContainerInAnyCase) {
  EXPECT_TRUE(is_no_such_container("Error: No such container: traefik"));
  EXPECT_TRUE(is_no_such_container("error: NO SUCH OBJECT: traefik"));
  EXPECT_FALSE(is_no_such_container("permission denied"));
}

}  // namespace
}  // namespace qz
