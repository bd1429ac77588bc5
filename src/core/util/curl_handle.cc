/*
 * Handle creation passes through a call_once, so concurrent first callers wait until set-up ends.
 */
#include "core/util/curl_handle.h"

#include <mutex>

namespace qz {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlEasy new_curl_easy() {
  init_curl_once();
  return CurlEasy(curl_easy_init());
}

}  // namespace qz
