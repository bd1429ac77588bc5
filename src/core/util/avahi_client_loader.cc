/*
 * Resolves avahi's entry points with dlopen and dlsym into one process-wide table. The first
 * avahi_client_api() call makes loaded() open both libraries, fill the table and record any
 * failure as text. Later calls reuse that result, a failure included, with no retry.
 */
#include "core/util/avahi_client_loader.h"

#include <dlfcn.h>

#include <mutex>
#include <type_traits>

#include <fmt/format.h>

namespace qz {

namespace {

// The versioned names: the unversioned ones exist only with the headers.
constexpr char kCommonLibrary[] = "libavahi-common.so.3";
constexpr char kClientLibrary[] = "libavahi-client.so.3";

struct Loaded {
  AvahiClientApi api{};
  // Set when a library or one of its entry points is missing.
  std::string error;
};

const Loaded& loaded() {
  static Loaded result;
  static std::once_flag once;
  // Concurrent first callers block here until the attempt ends, so none sees a half-written table.
  std::call_once(once, [] {
    void* libs[2] = {};
    const char* names[2] = {kCommonLibrary, kClientLibrary};
    for (int i = 0; i < 2; ++i) {
      // RTLD_NOW makes unresolved symbols fail here, not at a later call. The handles are never
      // closed, which keeps the table's pointers valid.
      libs[i] = ::dlopen(names[i], RTLD_NOW | RTLD_LOCAL);
      if (libs[i] == nullptr) {
        const char* why = ::dlerror();
        result.error = fmt::format("{} could not be loaded: {}", names[i], why != nullptr ? why : "unknown reason");
        return;
      }
    }
    const char* missing = nullptr;
    // Only the first absent name is kept: with avahi_client_new and avahi_client_free both absent,
    // missing stays at avahi_client_new.
    const auto need = [&](int lib, auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(libs[lib], name));
      if (slot == nullptr && missing == nullptr) missing = name;
    };
    AvahiClientApi& a = result.api;
    need(0, a.simple_poll_new, "avahi_simple_poll_new");
    need(0, a.simple_poll_free, "avahi_simple_poll_free");
    need(0, a.simple_poll_get, "avahi_simple_poll_get");
    need(0, a.simple_poll_iterate, "avahi_simple_poll_iterate");
    need(0, a.strerror, "avahi_strerror");
    need(1, a.client_new, "avahi_client_new");
    need(1, a.client_free, "avahi_client_free");
    need(1, a.client_errno, "avahi_client_errno");
    need(1, a.service_browser_new, "avahi_service_browser_new");
    need(1, a.service_resolver_new, "avahi_service_resolver_new");
    need(1, a.service_resolver_free, "avahi_service_resolver_free");
    need(1, a.record_browser_new, "avahi_record_browser_new");
    need(1, a.record_browser_free, "avahi_record_browser_free");
    if (missing != nullptr) result.error = fmt::format("{} lacks {}", kClientLibrary, missing);
  });
  return result;
}

}  // namespace

const AvahiClientApi* avahi_client_api(std::string* why) {
  const Loaded& l = loaded();
  // An empty error is what marks the table complete; a partly filled one is never handed out.
  if (l.error.empty()) return &l.api;
  if (why != nullptr) *why = l.error;
  return nullptr;
}

}  // namespace qz
