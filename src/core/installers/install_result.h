// The answer records of the installer commands and the compact JSON the page
// receives for them. A failure is never a record: the commands answer it as
// an error text.
#pragma once

#include <optional>
#include <string>

namespace qz {

enum class InstallState { completed, needs_restart };

struct InstallResult {
  InstallState state = InstallState::completed;
  std::optional<std::string> detail{};
};

enum class RocmState { reboot_required, completed, failed };

struct RocmResult {
  RocmState state = RocmState::completed;
  std::optional<std::string> detail{};
};

// {"state":"…","detail":"…"} with no blanks; a missing detail is `null`, an
// empty one `""`. Strings escape `"`, `\`, \b \t \n \f \r, other control
// characters as \u00xx; everything else (also `/` and non-ASCII) stays.
std::string install_result_json(InstallResult result);
std::string rocm_result_json(RocmResult result);

}  // namespace qz
