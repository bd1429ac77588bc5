// Owning libcurl handles and the library's one-time set-up.
//
// libcurl's global set-up must run once, before the first handle, and never
// from two threads at once; every HTTP client in the program goes through
// here so that none forgets it or races another. The module only makes and
// frees handles: it sets no option, makes no request and logs nothing. Any
// thread may call it; a handle itself belongs to one thread at a time.
#pragma once

#include <memory>

#include <curl/curl.h>

namespace qz {

struct CurlEasyFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct CurlListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;
using CurlList = std::unique_ptr<curl_slist, CurlListFree>;

// Runs libcurl's global set-up the first time it is called, in any thread.
void init_curl_once();

// A fresh easy handle, after the global set-up. Null when libcurl cannot be
// loaded or is out of resources.
CurlEasy new_curl_easy();

}  // namespace qz
