// The compose labels that say which folder a container of the stack was made
// from, read whole. Compose labels each container it makes with the folder
// of its compose file (com.docker.compose.project.working_dir) and the files
// themselves (com.docker.compose.project.config_files). A label's value is
// any text a path may hold (tabs, line feeds, commas, quotes), so a listing
// asks the engine to write every value as JSON, one JSON array a line, and
// reads it with a JSON parser: no separator of ours can be forged by a
// value.
//
// Pure functions; nothing here runs Docker, logs or fails. Any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

namespace fs = std::filesystem;

// A `--format` template whose lines are JSON arrays: each of `fields` (a
// Go template value such as ".ID" or ".Ports", written as JSON), then the
// two folder labels.
std::string labelled_listing_format(std::initializer_list<std::string_view> fields);

// The `docker inspect --format` template of a container's two folder
// labels, written as a JSON array (read with read_labelled_line and no
// fields).
std::string labelled_inspect_format();

// What a line's labels say of the folder its container was made from.
enum class LabelledOrigin {
  this_folder,     // they name `own_folder` (or the same folder under another spelling)
  another_folder,  // they name another folder
  no_folder,       // neither label is set (a stack made by an older Compose)
  unreadable,      // the line is not what the format writes: nothing is read from it
};

struct LabelledLine {
  LabelledOrigin origin = LabelledOrigin::unreadable;
  std::string folder;               // another_folder: the folder the labels name
  std::vector<std::string> fields;  // all but unreadable: the fields' values, in order
};

// Reads one line of a listing made with labelled_listing_format and
// `field_count` fields. The working folder decides when it is set; else the
// compose files, taken whole: the stack names one file, and a folder may
// hold a comma, so the value is never split (several files, comma-joined,
// name no folder of ours). The engine writes a value that is not UTF-8 with
// replacement characters, and so is `own_folder` compared.
LabelledLine read_labelled_line(std::string_view line, std::size_t field_count, const fs::path& own_folder);

// Whether `named` is `own` (the same folder through a link, or spelt with
// "..", "." or trailing slashes, counts as the same). A `named` holding a
// NUL is no folder at all, and never `own`.
bool same_folder(const fs::path& own, const fs::path& named);

}  // namespace qz
