/*
 * Prepares the router's folders and files, and keeps the marker that asks for a recreate.
 * write_traefik_runtime runs the steps in order, folders before the files in them, and stops at
 * the first error. Each step asks shape_of what stands at the path, clears it if nothing is lost
 * by that, then creates or writes what is missing. The flags of the steps are merged, so a run
 * that finds everything in place returns both as false.
 */
#include "core/hub_manager/traefik_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/hub_manager/markers.h"
#include "core/util/files.h"
#include "core/util/text.h"

namespace qz {
namespace {

// How a path stands. Links are judged by what they lead to, but a link that
// leads nowhere useful is a shape of its own: removing it loses nothing.
enum class Shape { missing, file, directory, link_in_the_way, special };

// Sets `*kind` for every shape but missing; for a link that resolves it is the target's mode, for
// a dangling one the link's own. An lstat that fails for another reason than absence also counts
// as missing, which leaves the error to the create or write that follows.
Shape shape_of(const fs::path& path, mode_t* kind) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Shape::missing;
  *kind = st.st_mode;
  if (S_ISLNK(st.st_mode)) {
    struct stat target;
    if (::stat(path.c_str(), &target) != 0) return Shape::link_in_the_way;  // dangling
    *kind = target.st_mode;
    if (S_ISDIR(target.st_mode)) return Shape::directory;
    return S_ISREG(target.st_mode) ? Shape::file : Shape::link_in_the_way;
  }
  if (S_ISDIR(st.st_mode)) return Shape::directory;
  return S_ISREG(st.st_mode) ? Shape::file : Shape::special;
}

bool is_link(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Meant for Shape::special alone, where folders, regular files and links are already ruled out;
// what is neither FIFO nor socket is then a block or character device.
std::string kind_name(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "a device";
}

Error refuse_special(const fs::path& path, mode_t kind, std::string_view belongs) {
  return make_error(fmt::format("{} is {} where {} belongs. Remove it, then start again.", display_path(path),
                                kind_name(kind), belongs));
}

Status remove_link(const fs::path& path) {
  // unlink takes the link itself and never its target. ensure_directory also uses this for an
  // empty regular file. A path that is already gone is the wanted result, so ENOENT is no error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return make_error(
        fmt::format("Failed to remove conflicting link at {}: {}", display_path(path), errno_text(errno)));
  }
  return ok_status();
}

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\n\f\r") == std::string_view::npos; }

// A kill while writing must not leave the router an empty file, so the
// default replaces the path atomically.
Result<TraefikPreflight> write_default(const fs::path& path, std::string_view content, TraefikPreflight flags,
                                       bool owner_only = false) {
  const Status written = owner_only ? write_file_atomic(path, content, 0600) : replace_file(path, content);
  if (Status st = written; !st.ok()) {
    return with_context(fmt::format("Failed to write {}", display_path(path)), st.error_value());
  }
  // Added to the flags passed in, so a repair made while clearing the slot is still reported.
  flags.changed = true;
  return flags;
}

Result<TraefikPreflight> ensure_directory(const fs::path& path) {
  TraefikPreflight flags;
  mode_t kind = 0;
  switch (shape_of(path, &kind)) {
    case Shape::directory:
      return flags;
    case Shape::file: {
      // Only an empty file is ours to remove; one with content may be the
      // user's.
      struct stat st;
      // The size matters only for a real file: removing a link leaves the file it leads to,
      // whatever that holds.
      if (!is_link(path) && ::stat(path.c_str(), &st) == 0 && st.st_size > 0) {
        return make_error(
            fmt::format("The file {} stands where a folder belongs and is not empty. Move it "
                        "elsewhere, then start again.",
                        display_path(path)));
      }
      if (Status removed = remove_link(path); !removed.ok()) return removed.error_value();
      flags.repaired_conflicting_paths = true;
      break;
    }
    case Shape::link_in_the_way:
      if (Status st = remove_link(path); !st.ok()) return st.error_value();
      flags.repaired_conflicting_paths = true;
      break;
    case Shape::special:
      return refuse_special(path, kind, "a folder");
    case Shape::missing:
      break;
  }
  std::error_code ec;
  // Makes missing parents as well, so a caller may name a nested folder first.
  fs::create_directories(path, ec);
  if (ec) return make_error(fmt::format("Failed to create directory {}: {}", display_path(path), ec.message()));
  flags.changed = true;
  return flags;
}

// The parent folder's flags, and how the file itself stands.
Result<TraefikPreflight> prepare_file_slot(const fs::path& path, bool* exists_as_file) {
  TraefikPreflight flags;
  *exists_as_file = false;
  // The parent comes first: while it is missing or in the wrong shape, nothing can be written
  // below it. Its flags are the starting point for the file's own.
  if (path.has_parent_path()) {
    auto parent = ensure_directory(path.parent_path());
    if (!parent.ok()) return parent;
    flags = *parent;
  }
  mode_t kind = 0;
  switch (shape_of(path, &kind)) {
    case Shape::missing:
      break;
    case Shape::directory: {
      // A link to a folder goes, the folder it leads to stays.
      const Status removed = is_link(path) ? remove_link(path) : remove_empty_folder(path);
      // A folder that cannot be removed ends the step here, before anything is written.
      if (!removed.ok()) return removed.error_value();
      flags.repaired_conflicting_paths = true;
      break;
    }
    case Shape::link_in_the_way:
      if (Status st = remove_link(path); !st.ok()) return st.error_value();
      flags.repaired_conflicting_paths = true;
      break;
    case Shape::special:
      return refuse_special(path, kind, "a file");
    case Shape::file:
      *exists_as_file = true;
      break;
  }
  return flags;
}

std::string acme_email() {
  const char* v = std::getenv("ACME_EMAIL");
  // Bytes that are not UTF-8 would make the YAML file unreadable, so such a value counts as unset.
  if (v == nullptr || !is_valid_utf8(v)) return std::string(ACME_EMAIL_PLACEHOLDER);
  return v;
}

}  // namespace

std::string render_traefik_static(std::string_view email) {
  constexpr std::string_view kPlaceholder = "{{ACME_EMAIL}}";
  std::string out;
  std::string_view rest = TRAEFIK_STATIC_TEMPLATE;
  // Only the template is searched, never the inserted address, so an address that contains the
  // placeholder cannot loop. With "a {{ACME_EMAIL}} b", `at` is 2 and the placeholder has 14
  // characters: "a " and the address are appended, 16 characters are dropped, and " b" is left for
  // the last append.
  for (std::size_t at; (at = rest.find(kPlaceholder)) != std::string_view::npos;) {
    out += rest.substr(0, at);
    out += email;
    rest.remove_prefix(at + kPlaceholder.size());
  }
  out += rest;
  return out;
}

namespace {

// Writes the default when the file is missing, an empty folder, a link in
// the way, or blank (only space, tab, line feed, form feed and carriage
// return).
Result<TraefikPreflight> ensure_nonblank_file(const fs::path& path, std::string_view default_content) {
  bool exists = false;
  auto slot = prepare_file_slot(path, &exists);
  // A failed slot is returned as it is and an absent file is written at once; only an existing
  // file goes on to be read.
  if (!slot.ok() || !exists) return slot.ok() ? write_default(path, default_content, *slot) : slot;
  const Result<std::string> current = read_file(path);
  if (!current.ok()) return with_context(fmt::format("Failed to read {}", display_path(path)), current.error_value());
  // The flags returned here can still say changed or repaired, on account of the parent folder.
  if (!is_blank(*current)) return slot;
  return write_default(path, default_content, *slot);
}

}  // namespace

Result<TraefikPreflight> ensure_json_file(const fs::path& path, bool owner_only) {
  bool exists = false;
  auto slot = prepare_file_slot(path, &exists);
  // Unlike ensure_nonblank_file, this leaves an empty file alone, and `owner_only` does not alter
  // the mode of a file that exists.
  if (!slot.ok() || exists) return slot;
  return write_default(path, "{}", *slot, owner_only);
}

Result<TraefikPreflight> write_traefik_runtime(const fs::path& data_dir) {
  const fs::path root = data_dir / "state" / "traefik";
  TraefikPreflight flags;
  // Each step runs only when the ones before it succeeded; their effects stay.
  auto add = [&flags](Result<TraefikPreflight> step) -> Status {
    if (!step.ok()) return step.error_value();
    flags |= *step;
    return ok_status();
  };
  // The root is listed first, so a wrong shape there is repaired before its subfolders are looked
  // at.
  for (const fs::path& dir : {root, root / "config", root / "dynamic", root / "tls"}) {
    if (Status st = add(ensure_directory(dir)); !st.ok()) return st.error_value();
  }
  // The rendered text is a temporary that lives until the end of this full expression, long enough
  // for the string_view parameter.
  if (Status st = add(ensure_nonblank_file(root / "config" / "traefik.yml", render_traefik_static(acme_email())));
      !st.ok()) {
    return st.error_value();
  }
  if (Status st = add(ensure_nonblank_file(root / "dynamic" / "dynamic.yml", TRAEFIK_DYNAMIC_TEMPLATE)); !st.ok()) {
    return st.error_value();
  }
  // Owner-only because Traefik refuses an ACME storage file that others can read.
  if (Status st = add(ensure_json_file(root / "acme_storage.json", true)); !st.ok()) return st.error_value();
  return flags;
}

bool traefik_recreate_required(const fs::path& data_dir) { return marker_exists(data_dir, TRAEFIK_RECREATE_MARKER); }

Status mark_traefik_recreate_required(const fs::path& data_dir) {
  const fs::path marker = data_dir / TRAEFIK_RECREATE_MARKER;
  if (Status st = replace_file(marker, TRAEFIK_RECREATE_CONTENT); !st.ok()) {
    return with_context(fmt::format("Failed to persist Traefik recreate marker at {}", display_path(marker)),
                        st.error_value());
  }
  return ok_status();
}

Status clear_traefik_recreate_required(const fs::path& data_dir) {
  const fs::path marker = data_dir / TRAEFIK_RECREATE_MARKER;
  struct stat st;
  if (::stat(marker.c_str(), &st) != 0) return ok_status();
  // Another process may remove the marker after the stat above; ENOENT then means the work is
  // done.
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    return make_error(
        fmt::format("Failed to clear Traefik recreate marker at {}: {}", display_path(marker), errno_text(errno)));
  }
  return ok_status();
}

bool is_no_such_container(std::string_view text) {
  // Docker's wording differs by command and in its capitals: `rm` speaks of a container, `inspect`
  // may speak of an object. Lower case lets two searches cover them.
  const std::string lower = ascii_lower(text);
  return lower.find("no such container") != std::string::npos || lower.find("no such object") != std::string::npos;
}

}  // namespace qz
