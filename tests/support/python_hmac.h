// The HMAC-SHA256 of a message as Python's own hmac module computes it, in
// lower-case hex: a reference apart from our code for the proofs it sends.
#pragma once

#include <string>

#include "core/util/process.h"

namespace qz::test {

inline std::string python_hmac_sha256_hex(const std::string& key, const std::string& message) {
  Result<ProcessOutput> out = run_process(
      "python3", {"-c",
                  "import hmac, hashlib, sys\n"
                  "print(hmac.new(sys.argv[1].encode(), sys.argv[2].encode(), hashlib.sha256).hexdigest(), end='')",
                  key, message});
  if (!out.ok()) return "python3: " + out.error();
  return out.value().stdout_text();
}

}  // namespace qz::test
