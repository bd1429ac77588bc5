// libcurl, loaded when first used instead of at program start.
//
// libcurl pulls in some thirty shared libraries (TLS, Kerberos, LDAP, SSH,
// IDN...). Loading them at start made every run of the program pay for them,
// also `quorvel-hub --version`, which never talks HTTP. The program is
// therefore not linked against libcurl: the few entry points it uses are
// defined here and forward to the library, opened on the first call. When
// the library cannot be opened, the entry points fail the way libcurl fails
// when out of resources (null handles, error codes), which every caller
// already handles.
#define CURL_DISABLE_TYPECHECK
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

#include <curl/curl.h>

namespace {

struct CurlApi {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  CURLU* (*url)() = nullptr;
  void (*url_cleanup)(CURLU*) = nullptr;
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int) = nullptr;
  const char* (*url_strerror)(CURLUcode) = nullptr;
  void (*free)(void*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_add_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_perform)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_cleanup)(CURLM*) = nullptr;
};

template <typename F>
void bind(void* lib, F& slot, const char* name) {
  slot = reinterpret_cast<F>(::dlsym(lib, name));
}

// The library's entry points; all null when it cannot be opened.
const CurlApi& api() {
  static CurlApi loaded;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return;
    CurlApi a;
    bind(lib, a.global_init, "curl_global_init");
    bind(lib, a.easy_init, "curl_easy_init");
    bind(lib, a.easy_setopt, "curl_easy_setopt");
    bind(lib, a.easy_perform, "curl_easy_perform");
    bind(lib, a.easy_getinfo, "curl_easy_getinfo");
    bind(lib, a.easy_cleanup, "curl_easy_cleanup");
    bind(lib, a.slist_append, "curl_slist_append");
    bind(lib, a.slist_free_all, "curl_slist_free_all");
    bind(lib, a.url, "curl_url");
    bind(lib, a.url_cleanup, "curl_url_cleanup");
    bind(lib, a.url_set, "curl_url_set");
    bind(lib, a.url_get, "curl_url_get");
    bind(lib, a.url_strerror, "curl_url_strerror");
    bind(lib, a.free, "curl_free");
    bind(lib, a.easy_strerror, "curl_easy_strerror");
    bind(lib, a.multi_init, "curl_multi_init");
    bind(lib, a.multi_add_handle, "curl_multi_add_handle");
    bind(lib, a.multi_remove_handle, "curl_multi_remove_handle");
    bind(lib, a.multi_perform, "curl_multi_perform");
    bind(lib, a.multi_poll, "curl_multi_poll");
    bind(lib, a.multi_info_read, "curl_multi_info_read");
    bind(lib, a.multi_cleanup, "curl_multi_cleanup");
    loaded = a;
  });
  return loaded;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return api().global_init ? api().global_init(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init() { return api().easy_init ? api().easy_init() : nullptr; }

// Every option takes exactly one argument whose type its number range
// encodes; it is passed on as that type.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (!api().easy_setopt) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = api().easy_setopt(handle, option, va_arg(args, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    rc = api().easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    // Object, string, function and blob options all pass one pointer.
    rc = api().easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

CURLcode curl_easy_perform(CURL* handle) { return api().easy_perform ? api().easy_perform(handle) : CURLE_FAILED_INIT; }

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  if (!api().easy_getinfo) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  const CURLcode rc = api().easy_getinfo(handle, info, va_arg(args, void*));
  va_end(args);
  return rc;
}

void curl_easy_cleanup(CURL* handle) {
  if (api().easy_cleanup) api().easy_cleanup(handle);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return api().slist_append ? api().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (api().slist_free_all) api().slist_free_all(list);
}

CURLU* curl_url() { return api().url ? api().url() : nullptr; }

void curl_url_cleanup(CURLU* handle) {
  if (api().url_cleanup) api().url_cleanup(handle);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  return api().url_set ? api().url_set(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  return api().url_get ? api().url_get(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
  return api().url_strerror ? api().url_strerror(code) : "libcurl is not available";
}

void curl_free(void* p) {
  if (api().free) api().free(p);
}

const char* curl_easy_strerror(CURLcode code) {
  return api().easy_strerror ? api().easy_strerror(code) : "libcurl is not available";
}

CURLM* curl_multi_init() { return api().multi_init ? api().multi_init() : nullptr; }

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  return api().multi_add_handle ? api().multi_add_handle(multi, handle) : CURLM_OUT_OF_MEMORY;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  return api().multi_remove_handle ? api().multi_remove_handle(multi, handle) : CURLM_OUT_OF_MEMORY;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return api().multi_perform ? api().multi_perform(multi, running) : CURLM_OUT_OF_MEMORY;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int count, int timeout_ms, int* ready) {
  return api().multi_poll ? api().multi_poll(multi, extra, count, timeout_ms, ready) : CURLM_OUT_OF_MEMORY;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  return api().multi_info_read ? api().multi_info_read(multi, queued) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  return api().multi_cleanup ? api().multi_cleanup(multi) : CURLM_OUT_OF_MEMORY;
}

}  // extern "C"
