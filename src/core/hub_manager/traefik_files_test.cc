/*
 * Runs the router file writer against throwaway data folders and checks what lands on disk, what
 * is reported back and what is left alone. The tests share one pattern: a first write builds a
 * complete state/traefik tree, the test then disturbs it or leaves it, and a second write must
 * repair, refuse or change nothing. Other tests scan the built-in templates for text the router or
 * the Hub backend depends on, and cover the marker file that asks for a new container.
 */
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
  // Set before the first write, because the rendered static file must already carry this address
  // in place of the placeholder.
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
  // The whole line end is compared, tag and newline included: the backend finds these lines by
  // their tag, so a changed blank or comment would break its rewriting.
  EXPECT_NE(static_yml.find("\"10.128.0.3/32\" # edge hop: cloudflared\n"), std::string::npos);
  EXPECT_NE(static_yml.find("\"10.128.0.4/32\" # edge hop: hub-tailscale\n"), std::string::npos);
  EXPECT_EQ(read_text(root / "dynamic/dynamic.yml"), TRAEFIK_DYNAMIC_TEMPLATE);
  EXPECT_EQ(read_text(root / "acme_storage.json"), "{}");
  // The store will hold certificate keys, and Traefik refuses an ACME storage file that group or
  // others can read, so 0600 must hold in spite of the looser umask of 022.
  EXPECT_EQ(mode_of(root / "acme_storage.json"), 0600u);
  EXPECT_EQ(mode_of(root / "config/traefik.yml"), 0644u);
  EXPECT_TRUE(fs::is_directory(root / "tls"));

  // The same folder again with nothing touched: a true `changed` here would mean that each start
  // reports new files.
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
  // The search resumes one character past the last match; without `++at` it would find the same
  // match forever. The two hits are the forwardAuth address and the server URL.
  for (std::size_t at = 0; (at = TRAEFIK_DYNAMIC_TEMPLATE.find("qz-hub:5002", at)) != std::string_view::npos; ++at) {
    const std::size_t eol = TRAEFIK_DYNAMIC_TEMPLATE.find('\n', at);
    // The tag "# hub container" is 15 characters long, so the 15 characters before the newline
    // must be exactly the tag, with nothing after it.
    EXPECT_EQ(TRAEFIK_DYNAMIC_TEMPLATE.substr(eol - 15, 15), "# hub container");
    ++tagged;
  }
  EXPECT_EQ(tagged, 2u);
}

TEST(TraefikFiles, RepairsPathsInTheWrongShapeAndKeepsWhatHoldsData) {
  Sandbox sb;
  const fs::path d = sb.root() / "data";
  const fs::path root = d / "state/traefik";
  // Each row damages a finished tree in one way. Rows with an error compare only the message and
  // the kept file; `repaired` and `changed` are looked at only when the write succeeds.
  const struct {
    const char* name;
    void (*setup)(const fs::path& root);
    const char* error;       // "@" stands for the path; nullptr: success
    const char* error_path;  // relative to root
    bool repaired;
    bool changed;
    const char* kept;  // relative to root: the user's file that must survive
  } cases[] = {
      {"traefik.yml is an empty folder (what Docker makes)",
       [](const fs::path& r) {
         fs::remove(r / "config/traefik.yml");
         fs::create_directories(r / "config/traefik.yml");
       },
       nullptr, nullptr, true, true, nullptr},
      {"dynamic.yml is a folder holding the user's notes",
       [](const fs::path& r) {
         fs::remove(r / "dynamic/dynamic.yml");
         // The notes file gets dynamic.yml as its parent folder, so the folder is not empty and
         // the write must refuse instead of deleting it.
         write_text(r / "dynamic/dynamic.yml/my-notes.txt", "mine");
       },
       "The folder @ stands where a file belongs and is not empty. Move it elsewhere, then start again.",
       "dynamic/dynamic.yml", false, false, "dynamic/dynamic.yml/my-notes.txt"},
      {"traefik.yml is a dangling link",
       [](const fs::path& r) {
         fs::remove(r / "config/traefik.yml");
         fs::create_symlink(r / "nowhere.yml", r / "config/traefik.yml");
       },
       nullptr, nullptr, true, true, nullptr},
      {"traefik.yml is a link to a folder of the user's",
       [](const fs::path& r) {
         fs::remove(r / "config/traefik.yml");
         write_text(r / "elsewhere/notes.txt", "mine");
         // The repair may remove the link but not follow it: elsewhere/notes.txt has to be there
         // afterwards.
         fs::create_directory_symlink(r / "elsewhere", r / "config/traefik.yml");
       },
       nullptr, nullptr, true, true, "elsewhere/notes.txt"},
      {"traefik.yml is a FIFO",
       [](const fs::path& r) {
         fs::remove(r / "config/traefik.yml");
         // Opening a FIFO for reading can block until a writer comes, so this row also shows that
         // the writer returns an error instead of hanging.
         ASSERT_EQ(::mkfifo((r / "config/traefik.yml").c_str(), 0600), 0);
       },
       "@ is a FIFO where a file belongs. Remove it, then start again.", "config/traefik.yml", false, false, nullptr},
      {"tls is an empty file",
       [](const fs::path& r) {
         fs::remove(r / "tls");
         write_text(r / "tls", "");
       },
       nullptr, nullptr, true, true, nullptr},
      {"tls is a file with content",
       [](const fs::path& r) {
         fs::remove(r / "tls");
         // One byte is enough to count as the user's data; the empty file in the row before is
         // replaced by a folder.
         write_text(r / "tls", "x");
       },
       "The file @ stands where a folder belongs and is not empty. Move it elsewhere, then start again.", "tls", false,
       false, "tls"},
      {"tls is a dangling link",
       [](const fs::path& r) {
         fs::remove(r / "tls");
         fs::create_symlink(r / "nowhere", r / "tls");
       },
       nullptr, nullptr, true, true, nullptr},
      {"dynamic.yml is blank", [](const fs::path& r) { write_text(r / "dynamic/dynamic.yml", " \n\n\t\r\f"); }, nullptr,
       nullptr, false, true, nullptr},
      {"acme is an empty folder",
       [](const fs::path& r) {
         fs::remove(r / "acme_storage.json");
         fs::create_directories(r / "acme_storage.json");
       },
       nullptr, nullptr, true, true, nullptr},
      {"dynamic.yml has content", [](const fs::path& r) { write_text(r / "dynamic/dynamic.yml", "# mine\n"); }, nullptr,
       nullptr, false, false, "dynamic/dynamic.yml"},
  };
  for (const auto& c : cases) {
    // Every row starts from nothing and a complete first write, so no damage carries over and the
    // setups can remove files they know exist.
    fs::remove_all(d);
    ASSERT_TRUE(write_traefik_runtime(d).ok());
    c.setup(root);
    auto r = write_traefik_runtime(d);
    if (c.error != nullptr) {
      ASSERT_FALSE(r.ok()) << c.name;
      std::string expected = c.error;
      // Each error text holds exactly one "@". With none, find would give npos and replace would
      // throw.
      expected.replace(expected.find('@'), 1, (root / c.error_path).string());
      EXPECT_EQ(r.error(), expected) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(r->repaired_conflicting_paths, c.repaired) << c.name;
      EXPECT_EQ(r->changed, c.changed) << c.name;
      EXPECT_TRUE(fs::is_directory(root / "tls")) << c.name;
      // symlink_status does not follow links, so a link left in place fails here even if it points
      // to a regular file.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / "config/traefik.yml"))) << c.name;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / "acme_storage.json"))) << c.name;
    }
    if (c.kept != nullptr) {
      EXPECT_TRUE(fs::exists(root / c.kept)) << c.name;
    }
  }
  // Rests on the order of the table: the last row wrote "# mine\n", and the tree is still there
  // after the loop. The row's own check proves only that the file exists, this one that its
  // content survived.
  EXPECT_EQ(read_text(root / "dynamic/dynamic.yml"), "# mine\n");
}

TEST(TraefikFiles, ExistingJsonFileKeepsContentAndMode) {
  Sandbox sb;
  const fs::path f = sb.root() / "acme.json";
  write_text(f, "not even json");
  ::chmod(f.c_str(), 0644);
  // A file that already exists wins over the defaults: neither the invalid JSON is replaced nor
  // the mode 0644 tightened to 0600.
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
  // rfind with position 0 matches only at the start, so the result 0 means "begins with". The
  // system's own reason follows the colon and is left open.
  EXPECT_EQ(r.error().rfind("Failed to create directory " + (sb.root() / "data/state/traefik").string() + ": ", 0), 0u)
      << r.error();
}

TEST(TraefikRecreateMarker, WriteReadClear) {
  Sandbox sb;
  const fs::path d = sb.root();
  EXPECT_FALSE(traefik_recreate_required(d));
  // Clearing a marker that was never set is a success, so callers need not look first.
  EXPECT_TRUE(clear_traefik_recreate_required(d).ok());
  ASSERT_TRUE(mark_traefik_recreate_required(d).ok());
  EXPECT_EQ(read_text(d / ".traefik-recreate-required"),
            "Traefik container must be recreated before the next startup.\n");
  // The 60 visible characters and the newline, which pins the length apart from the text.
  EXPECT_EQ(read_text(d / ".traefik-recreate-required").size(), 61u);
  EXPECT_TRUE(traefik_recreate_required(d));
  EXPECT_TRUE(clear_traefik_recreate_required(d).ok());
  EXPECT_FALSE(traefik_recreate_required(d));
}

TEST(TraefikRecreateMarker, NoSuchContainerInAnyCase) {
  // Both wordings count, "container" and "object", in whatever letter case they come.
  EXPECT_TRUE(is_no_such_container("Error: No such container: traefik"));
  EXPECT_TRUE(is_no_such_container("error: NO SUCH OBJECT: traefik"));
  EXPECT_FALSE(is_no_such_container("permission denied"));
}

}  // namespace
}  // namespace qz
